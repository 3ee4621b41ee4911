// The browser view that shows the page: the engine's standard context menu with one
// command more, "Show DevTools", which runs the function it is given.
//
// Threads: the main thread (it is a widget).
#pragma once

#include <QWebEngineView>

#include <functional>

class TBrowserView : public QWebEngineView {
    Q_OBJECT
public:
    TBrowserView(std::function<void()> ShowDevTools, QWidget* Parent);

protected:
    void contextMenuEvent(QContextMenuEvent* Event) override;

private:
    std::function<void()> FShowDevTools;
};
