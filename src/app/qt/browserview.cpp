#include "browserview.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>

namespace {

// The context menu command that opens the developer tools, and its text.
constexpr const char* SShowDevTools = "Show DevTools";
constexpr int kShowDevToolsCommand = 26503;
// The command that opens the trend view, with its key.
constexpr const char* SShowTrend = "Trend view\tCtrl+T";
constexpr int kShowTrendCommand = 26504;

} // namespace

TBrowserView::TBrowserView(std::function<void()> ShowDevTools, std::function<void()> ShowTrend,
                           QWidget* Parent)
    : QWebEngineView(Parent), FShowDevTools(std::move(ShowDevTools)),
      FShowTrend(std::move(ShowTrend)) {}

void TBrowserView::contextMenuEvent(QContextMenuEvent* Event) {
    QMenu* menu = createStandardContextMenu();
    menu->addSeparator();
    QAction* devTools = menu->addAction(QString::fromUtf8(SShowDevTools));
    devTools->setData(kShowDevToolsCommand);
    menu->addAction(QString::fromUtf8(SShowTrend))->setData(kShowTrendCommand);
    // The engine's own commands keep working; only our commands are acted on here.
    connect(menu, &QMenu::triggered, this, [this](QAction* Action) {
        if (Action->data().toInt() == kShowDevToolsCommand)
            FShowDevTools();
        if (Action->data().toInt() == kShowTrendCommand)
            FShowTrend();
    });
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(Event->globalPos());
}
