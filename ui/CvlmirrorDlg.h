// The control dialog on Qt 6 Widgets: the controls of the panel, their
// object names, texts and places, wired to the panel's handlers.  The
// dialog holds no logic of its own beyond reading its controls.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>

#include "ui/panel_qr.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTimer;
class QToolButton;
class DialogLoopWatch;

// An up-down control without a buddy: two arrow buttons that deliver a
// step of -1 (up or left) or +1 (down or right).
class PanArrows : public QWidget {
    Q_OBJECT
public:
    PanArrows(Qt::Orientation orientation, QWidget* parent = nullptr);
    QToolButton* lessButton() const { return less; }
    QToolButton* moreButton() const { return more; }
signals:
    void stepped(int step);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    bool vertical = false;
    QToolButton* less = nullptr;
    QToolButton* more = nullptr;
};

// A QR code drawn from the panel's module matrix, dark modules on white
// with the quiet zone of four modules around them; empty text draws nothing.
class QrView : public QWidget {
    Q_OBJECT
public:
    explicit QrView(QWidget* parent = nullptr) : QWidget(parent) {}
    void setText(const QString& text);
    const QString& text() const { return shown; }
    const PanelQr& code() const { return qr; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString shown;
    PanelQr qr;
};

class CvlmirrorDlg : public QDialog {
    Q_OBJECT
public:
    explicit CvlmirrorDlg(QWidget* parent = nullptr);
    ~CvlmirrorDlg() override;

    // The Enter and Escape keys arrive here as the dialog's own OK and
    // cancel commands: they run Start and Stop and never close the dialog.
    void accept() override;
    void reject() override;

    // A periodic timer on the dialog's thread, for the capture.
    void startCaptureTimer(int periodMs, void (*callback)(void*), void* callbackContext);
    void stopCaptureTimer();

    static CvlmirrorDlg* instance();

    // The service loop's descriptors as the dialog watches them.
    DialogLoopWatch* loopWatch() const { return loopWatcher; }

    // A Start that waited for the screen to open goes on (the panel's
    // OnCaptureOpened); called from the event loop.
    void captureOpened(int result);

public slots:
    void OnStart();
    void OnStop();
    void OnExit();
    void OnFitToScreen();
    void OnResolutionSelected();
    void OnAddressFieldChanged();
    void OnPanVertical(int step);
    void OnPanHorizontal(int step);
    void OnStatusEdited();
    void OnLetBrowsersWatch();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void OnInitDialog();
    void showStatusText(const char* text);
    // Shows the address browsers open, and its QR code, while a run lets
    // them watch.
    void showWebAddress();
    static void statusSink(const char* text, void* context);

    QIcon appIcon;
    QString addressText;
    QLineEdit* addressEdit = nullptr;
    QLineEdit* statusEdit = nullptr;
    QPushButton* startButton = nullptr;
    QPushButton* stopButton = nullptr;
    QPushButton* exitButton = nullptr;
    QCheckBox* fitCheck = nullptr;
    QCheckBox* webCheck = nullptr;
    QLabel* webAddressLabel = nullptr;
    QrView* webQr = nullptr;
    QListWidget* resolutionList = nullptr;
    PanArrows* panVertical = nullptr;
    PanArrows* panHorizontal = nullptr;
    QTimer* captureTimer = nullptr;
    void (*captureCallback)(void*) = nullptr;
    void* captureContext = nullptr;
    DialogLoopWatch* loopWatcher = nullptr;
};

// The application icon, drawn by the program: a screen casting to a TV.
QIcon vlmirror_appIcon();
