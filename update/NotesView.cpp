#include "update/NotesView.h"

#include <QWebEngineSettings>

namespace pellindrow::Updater {

namespace {

// Notes are text and pictures: no scripts, no plugins, no reading of local files.
void restrict(QWebEnginePage* page)
{
    QWebEngineSettings* s = page->settings();
    s->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    // The notes are loaded against a local file name, yet may show pictures from the web.
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
}

}  // namespace

NewWindowPage::NewWindowPage(QObject* parent) : QWebEnginePage(parent)
{
    restrict(this);
}

// Main thread: a link from the notes that wanted a window of its own.
bool NewWindowPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool)
{
    if (!url.isEmpty())
        emit openExternally(url);
    return false;
}

NotesPage::NotesPage(QWebEnginePage* newWindows, QObject* parent) : QWebEnginePage(parent), newWindows_(newWindows)
{
    restrict(this);
}

// Main thread.
bool NotesPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame)
{
    // Frames inside the notes may load with them; no link moves them afterwards.
    if (!isMainFrame && type != NavigationTypeLinkClicked)
        return true;
    if (Loading && isMainFrame) {
        Loading = false;
        return true;
    }
    emit navigationRefused(url);
    return false;
}

QWebEnginePage* NotesPage::createWindow(WebWindowType)
{
    return newWindows_;
}

NotesView::NotesView(QWidget* parent) : QWebEngineView(parent)
{
    setObjectName(QStringLiteral("hvNotes"));
    newWindowView_ = new QWebEngineView(parent);
    newWindowView_->setObjectName(QStringLiteral("hvNewWindow"));
    newWindowView_->setGeometry(182, 279, 34, 17);
    newWindowView_->hide();
    newWindowPage_ = new NewWindowPage(newWindowView_);
    newWindowView_->setPage(newWindowPage_);
    page_ = new NotesPage(newWindowPage_, this);
    setPage(page_);
    setContextMenuPolicy(Qt::NoContextMenu);
}

void NotesView::ShowNotes(const QString& html, const QUrl& base)
{
    page_->Loading = true;
    page_->setHtml(html, base);
}

}  // namespace pellindrow::Updater
