#pragma once
// The update window's release-notes view: a web view that shows the notes it is given
// and goes nowhere else. Links in the notes do not navigate it; a link that asks for a
// new window is handed to the system's browser instead. The notes come from the
// update server (or a page their first line names), so the view runs no scripts and
// reads no local files; it stores nothing either (the off-the-record default
// profile). Main thread.

#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>


namespace pellindrow::Updater {

// Receives the links that would open a new window: passes each address on and loads
// nothing itself.
class NewWindowPage : public QWebEnginePage {
    Q_OBJECT
public:
    explicit NewWindowPage(QObject* parent);

signals:
    // A link from the notes that asked for a window of its own (main thread).
    void openExternally(const QUrl& url);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
};

class NotesPage : public QWebEnginePage {
    Q_OBJECT
public:
    NotesPage(QWebEnginePage* newWindows, QObject* parent);

    // True from a new set of notes until their load has been let through.
    bool Loading = false;

signals:
    // A navigation the view turned down (a clicked link, for one).
    void navigationRefused(const QUrl& url);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;

private:
    QWebEnginePage* newWindows_;
};

class NotesView : public QWebEngineView {
    Q_OBJECT
public:
    explicit NotesView(QWidget* parent);

    // Shows `html`, resolved against `base`; the one navigation this allows.
    void ShowNotes(const QString& html, const QUrl& base);

    NotesPage* notesPage() const { return page_; }
    // The hidden view that receives new-window links.
    QWebEngineView* hvNewWindow() const { return newWindowView_; }
    NewWindowPage* newWindowPage() const { return newWindowPage_; }

private:
    QWebEngineView* newWindowView_;
    NewWindowPage* newWindowPage_;
    NotesPage* page_;
};

}  // namespace pellindrow::Updater
