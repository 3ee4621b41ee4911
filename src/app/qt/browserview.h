// The browser view that shows the page: the engine's standard context menu with two
// commands more, "Show DevTools" and "Trend view", which run the functions given.
//
// Threads: the main thread (it is a widget).
#pragma once

#include <QWebEngineView>

#include <functional>

class TBrowserView : public QWebEngineView {
    Q_OBJECT
public:
    TBrowserView(std::function<void()> ShowDevTools, std::function<void()> ShowTrend,
                 QWidget* Parent);

protected:
    void contextMenuEvent(QContextMenuEvent* Event) override;

private:
    std::function<void()> FShowDevTools;
    std::function<void()> FShowTrend;
};
