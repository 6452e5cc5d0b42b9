#include "ui/CvlmirrorDlg.h"

#include <algorithm>

#include <QCheckBox>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTimer>
#include <QToolButton>

#include "common/vl_log.h"
#include "ui/dialog_loop.h"
#include "ui/dialog_settings.h"
#include "ui/panel.h"

namespace {

CvlmirrorDlg* pDialog = nullptr;

// Dialog units: horizontal ones are a quarter of the font's average
// character width, vertical ones an eighth of its height.
struct DialogUnits {
    double x;
    double y;
    QRect rect(int left, int top, int width, int height) const
    {
        return QRect(qRound(left * x), qRound(top * y), qRound(width * x), qRound(height * y));
    }
};

// Widens a text control whose text would be cut in the font in use; the
// place stays, the size never shrinks.
void fitText(QWidget* widget)
{
    const QSize hint = widget->sizeHint();
    QRect r = widget->geometry();
    r.setWidth(std::max(r.width(), hint.width()));
    r.setHeight(std::max(r.height(), hint.height()));
    widget->setGeometry(r);
}

}  // namespace

PanArrows::PanArrows(Qt::Orientation orientation, QWidget* parent) : QWidget(parent)
{
    less = new QToolButton(this);
    more = new QToolButton(this);
    vertical = orientation == Qt::Vertical;
    less->setArrowType(vertical ? Qt::UpArrow : Qt::LeftArrow);
    more->setArrowType(vertical ? Qt::DownArrow : Qt::RightArrow);
    less->setObjectName("less");
    more->setObjectName("more");
    for (QToolButton* button : {less, more})
        button->setFocusPolicy(Qt::NoFocus);
    connect(less, &QToolButton::clicked, this, [this] { emit stepped(-1); });
    connect(more, &QToolButton::clicked, this, [this] { emit stepped(1); });
}

void PanArrows::resizeEvent(QResizeEvent*)
{
    // The two arrows share the control: halves one above the other, or side
    // by side.
    const int w = width();
    const int h = height();
    if (vertical) {
        less->setGeometry(0, 0, w, h / 2);
        more->setGeometry(0, h / 2, w, h - h / 2);
    } else {
        less->setGeometry(0, 0, w / 2, h);
        more->setGeometry(w / 2, 0, w - w / 2, h);
    }
}

QIcon vlmirror_appIcon()
{
    QIcon icon;
    for (int size : {16, 32, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const double s = size / 32.0;
        // The TV: a dark frame with a blue picture and a foot.
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(40, 44, 52));
        painter.drawRoundedRect(QRectF(2 * s, 4 * s, 28 * s, 19 * s), 2 * s, 2 * s);
        painter.setBrush(QColor(56, 142, 230));
        painter.drawRect(QRectF(4 * s, 6 * s, 24 * s, 15 * s));
        painter.setBrush(QColor(40, 44, 52));
        painter.drawRect(QRectF(13 * s, 23 * s, 6 * s, 3 * s));
        painter.drawRect(QRectF(9 * s, 26 * s, 14 * s, 2 * s));
        // Cast waves from the lower left corner of the picture.
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(Qt::white, 1.6 * s));
        for (int r = 1; r <= 3; ++r)
            painter.drawArc(QRectF((4 - 3.5 * r) * s, (21 - 3.5 * r) * s, 7 * r * s, 7 * r * s), 0,
                            90 * 16);
        icon.addPixmap(pixmap);
    }
    return icon;
}

CvlmirrorDlg::CvlmirrorDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      appIcon(vlmirror_appIcon())
{
    pDialog = this;
    setObjectName("102");
    setWindowTitle("Vorlane");

    const QFontMetrics metrics(font());
    const DialogUnits du{metrics.averageCharWidth() / 4.0, metrics.height() / 8.0};
    setFixedSize(du.rect(0, 0, 207, 232).size());

    stopButton = new QPushButton("Stop", this);
    stopButton->setObjectName("IDCANCEL");
    stopButton->setGeometry(du.rect(67, 36, 50, 16));
    stopButton->setAutoDefault(false);

    startButton = new QPushButton("Start", this);
    startButton->setObjectName("IDOK");
    startButton->setGeometry(du.rect(14, 36, 50, 16));
    startButton->setDefault(true);

    auto* serverLabel = new QLabel("Server IP", this);
    serverLabel->setGeometry(du.rect(19, 18, 40, 10));
    fitText(serverLabel);

    addressEdit = new QLineEdit(this);
    addressEdit->setObjectName("1002");
    addressEdit->setGeometry(du.rect(69, 15, 100, 15));
    addressEdit->setMaxLength(15);
    // Up to four dotted fields of 0 to 255, as typed so far.
    const QString field = DIALOG_OCTET_PATTERN;
    addressEdit->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QString("^(%1(\\.(%1(\\.(%1(\\.(%1)?)?)?)?)?)?)?$").arg(field)),
        addressEdit));

    statusEdit = new QLineEdit(this);
    statusEdit->setObjectName("1003");
    statusEdit->setGeometry(du.rect(16, 59, 155, 18));

    exitButton = new QPushButton("Exit", this);
    exitButton->setObjectName("1007");
    exitButton->setGeometry(du.rect(123, 37, 50, 16));
    exitButton->setAutoDefault(false);

    fitCheck = new QCheckBox("Fit To Screen", this);
    fitCheck->setObjectName("1006");
    fitCheck->setGeometry(du.rect(19, 89, 82, 10));
    fitText(fitCheck);

    resolutionList = new QListWidget(this);
    resolutionList->setObjectName("1010");
    resolutionList->setGeometry(du.rect(66, 106, 101, 17));
    resolutionList->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    resolutionList->setSortingEnabled(false);

    auto* resolutionLabel = new QLabel("Resolution", this);
    resolutionLabel->setGeometry(du.rect(16, 108, 39, 8));
    fitText(resolutionLabel);

    // Browsers: the check box, and while a run lets them watch, the
    // address to open and its QR code for phones and tablets.
    webCheck = new QCheckBox("Let browsers watch", this);
    webCheck->setObjectName("webCheck");
    webCheck->setGeometry(du.rect(19, 130, 120, 10));
    fitText(webCheck);

    webAddressLabel = new QLabel(this);
    webAddressLabel->setObjectName("webAddress");
    webAddressLabel->setGeometry(du.rect(16, 143, 180, 10));
    webAddressLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);

    webQr = new QrView(this);
    webQr->setObjectName("webQr");
    webQr->setGeometry(du.rect(55, 156, 96, 66));

    panVertical = new PanArrows(Qt::Vertical, this);
    panVertical->setObjectName("1014");
    panVertical->setGeometry(du.rect(182, 78, 11, 27));

    panHorizontal = new PanArrows(Qt::Horizontal, this);
    panHorizontal->setObjectName("1015");
    panHorizontal->setGeometry(du.rect(153, 83, 24, 15));

    // Tab order follows the controls' order above.
    setTabOrder(stopButton, startButton);
    setTabOrder(startButton, addressEdit);
    setTabOrder(addressEdit, statusEdit);
    setTabOrder(statusEdit, exitButton);
    setTabOrder(exitButton, fitCheck);
    setTabOrder(fitCheck, resolutionList);
    setTabOrder(resolutionList, webCheck);

    connect(stopButton, &QPushButton::clicked, this, &CvlmirrorDlg::OnStop);
    connect(statusEdit, &QLineEdit::textEdited, this, &CvlmirrorDlg::OnStatusEdited);
    connect(startButton, &QPushButton::clicked, this, &CvlmirrorDlg::OnStart);
    connect(addressEdit, &QLineEdit::textChanged, this, &CvlmirrorDlg::OnAddressFieldChanged);
    connect(exitButton, &QPushButton::clicked, this, &CvlmirrorDlg::OnExit);
    connect(fitCheck, &QCheckBox::clicked, this, &CvlmirrorDlg::OnFitToScreen);
    connect(webCheck, &QCheckBox::clicked, this, &CvlmirrorDlg::OnLetBrowsersWatch);
    connect(resolutionList, &QListWidget::itemSelectionChanged, this,
            &CvlmirrorDlg::OnResolutionSelected);
    connect(panVertical, &PanArrows::stepped, this, &CvlmirrorDlg::OnPanVertical);
    connect(panHorizontal, &PanArrows::stepped, this, &CvlmirrorDlg::OnPanHorizontal);

    captureTimer = new QTimer(this);
    captureTimer->setTimerType(Qt::PreciseTimer);
    loopWatcher = new DialogLoopWatch(this);
    connect(captureTimer, &QTimer::timeout, this, [this] {
        if (captureCallback)
            captureCallback(captureContext);
        if (captureCallback)
            loopWatcher->sync();
    });

    panel_setStatusSink(statusSink, this);
    OnInitDialog();
}

CvlmirrorDlg::~CvlmirrorDlg()
{
    panel_setStatusSink(nullptr, nullptr);
    if (pDialog == this)
        pDialog = nullptr;
}

CvlmirrorDlg* CvlmirrorDlg::instance() { return pDialog; }

void CvlmirrorDlg::OnInitDialog()
{
    setWindowIcon(appIcon);
    resolutionList->insertItem(0, "4:3");
    resolutionList->insertItem(1, "16:9");
    resolutionList->insertItem(2, "PC Resolution");
    resolutionList->setCurrentRow(-1);
    resolutionList->clearSelection();
    // The receiver of the last successful Start, as the user most likely
    // mirrors to the same one again; the field's change notification hands
    // it to the panel.
    const QString remembered = dialog_rememberedAddress();
    if (!remembered.isEmpty())
        addressEdit->setText(remembered);
    // Ticked when the user ticked it last time (or asked with --web).
    if (dialog_rememberedBrowsers())
        ::OnLetBrowsersWatch(1);
    webCheck->setChecked(panelState.letBrowsersWatch != 0);
    showWebAddress();
}

void CvlmirrorDlg::OnLetBrowsersWatch()
{
    const int checked = webCheck->isChecked() ? 1 : 0;
    ::OnLetBrowsersWatch(checked);
    dialog_rememberBrowsers(checked);
}

void CvlmirrorDlg::showWebAddress()
{
    const QString address = QString::fromLocal8Bit(panelState.webAddress);
    webAddressLabel->setText(address.isEmpty() ? QString() : "Browsers: " + address);
    webQr->setText(address);
}

void QrView::setText(const QString& text)
{
    if (text == shown)
        return;
    shown = text;
    if (text.isEmpty() || !panel_qrEncode(text.toUtf8().constData(), &qr))
        qr = PanelQr{};
    update();
}

void QrView::paintEvent(QPaintEvent* /*event*/)
{
    if (qr.size <= 0)
        return;
    QPainter painter(this);
    const int side = std::min(width(), height());
    const int cells = qr.size + 8;  // four modules of quiet zone each side
    const int module = std::max(1, side / cells);
    const int origin = (side - module * cells) / 2;
    painter.fillRect(QRect(origin, origin, module * cells, module * cells), Qt::white);
    for (int y = 0; y < qr.size; ++y)
        for (int x = 0; x < qr.size; ++x)
            if (qr.modules[static_cast<size_t>(y * qr.size + x)] != 0)
                painter.fillRect(origin + (x + 4) * module, origin + (y + 4) * module, module,
                                 module, Qt::black);
}

void CvlmirrorDlg::statusSink(const char* text, void* context)
{
    static_cast<CvlmirrorDlg*>(context)->showStatusText(text);
}

void CvlmirrorDlg::showStatusText(const char* text)
{
    // The terminal that started the dialog sees the same texts.
    vl_logUser("%s\n", text);
    statusEdit->setText(QString::fromLocal8Bit(text));
    showWebAddress();
}

void CvlmirrorDlg::accept() { OnStart(); }

void CvlmirrorDlg::reject() { OnStop(); }

void CvlmirrorDlg::closeEvent(QCloseEvent* event)
{
    // Only Exit closes the dialog (it ends it through done(), not close()).
    event->ignore();
}

void CvlmirrorDlg::OnStart()
{
    // The field's current text: what was typed since the last change
    // notification counts as well.
    addressText = addressEdit->text();
    const bool wasStarted = panelState.serverStarted == 1;
    ::OnStart(addressText.toLocal8Bit().constData());
    // Only a Start that began a run keeps its address for the next time.
    if (!wasStarted && panelState.serverStarted == 1)
        dialog_rememberAddress(panelState.receiverAddress);
    showWebAddress();
    // The server's port is open now: watch it before the first timer
    // firing; or the screen's opening waits for the desktop's picker, and
    // the loop's watch on it carries the Start on.
    if (captureCallback || panelState.starting == 1)
        loopWatcher->sync();
}

void CvlmirrorDlg::captureOpened(int result)
{
    ::OnCaptureOpened(result);
    if (panelState.serverStarted == 1)
        dialog_rememberAddress(panelState.receiverAddress);
    showWebAddress();
    loopWatcher->sync();
}

void CvlmirrorDlg::OnStop()
{
    ::OnStop();
    showWebAddress();
    // A Stop while the picker was open leaves nothing to watch.
    loopWatcher->sync();
}

void CvlmirrorDlg::OnExit()
{
    ::OnExit();
    loopWatcher->clear();
    QDialog::done(QDialog::Rejected);
}

void CvlmirrorDlg::OnFitToScreen() { ::OnFitToScreen(fitCheck->isChecked() ? 1 : 0); }

void CvlmirrorDlg::OnResolutionSelected()
{
    const QList<QListWidgetItem*> selected = resolutionList->selectedItems();
    ::OnResolutionSelected(selected.isEmpty() ? -1 : resolutionList->row(selected.first()));
}

void CvlmirrorDlg::OnAddressFieldChanged()
{
    addressText = addressEdit->text();
    ::OnAddressFieldChanged(addressText.toLocal8Bit().constData());
}

void CvlmirrorDlg::OnPanVertical(int step) { ::OnPanVertical(step); }

void CvlmirrorDlg::OnPanHorizontal(int step) { ::OnPanHorizontal(step); }

void CvlmirrorDlg::OnStatusEdited() {}

void CvlmirrorDlg::startCaptureTimer(int periodMs, void (*callback)(void*), void* callbackContext)
{
    captureCallback = callback;
    captureContext = callbackContext;
    captureTimer->start(periodMs);
}

void CvlmirrorDlg::stopCaptureTimer()
{
    captureTimer->stop();
    captureCallback = nullptr;
    loopWatcher->clear();
}
