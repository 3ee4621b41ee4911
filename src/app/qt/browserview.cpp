#include "browserview.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>

namespace {

// The context menu command that opens the developer tools, and its text.
constexpr const char* SShowDevTools = "Show DevTools";
constexpr int kShowDevToolsCommand = 26503;

} // namespace

TBrowserView::TBrowserView(std::function<void()> ShowDevTools, QWidget* Parent)
    : QWebEngineView(Parent), FShowDevTools(std::move(ShowDevTools)) {}

void TBrowserView::contextMenuEvent(QContextMenuEvent* Event) {
    QMenu* menu = createStandardContextMenu();
    menu->addSeparator();
    QAction* devTools = menu->addAction(QString::fromUtf8(SShowDevTools));
    devTools->setData(kShowDevToolsCommand);
    // The engine's own commands keep working; only our command is acted on here.
    connect(menu, &QMenu::triggered, this, [this](QAction* Action) {
        if (Action->data().toInt() == kShowDevToolsCommand)
            FShowDevTools();
    });
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(Event->globalPos());
}
