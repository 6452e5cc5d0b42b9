// The Qt dialog on the offscreen platform: its controls, texts and object
// names, and what clicks and keys reach the panel's handlers.  The panel runs
// against fakes that record what a run asks of the other subsystems.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/vl_log.h"
#include "tests/support/child_process.h"
#include "ui/CvlmirrorDlg.h"
#include "ui/dialog_settings.h"
#include "ui/panel.h"

// Readable QString values in failure messages.
void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

// Stands in for the capture's own variables: the panel reaches these fields through the pointers
// in view, so a test can read here what the panel wrote, as the pan test does with panX and panY.
struct FakeCapture {
    int32_t screenWidth = 0, screenHeight = 0, captureWidth = 0, captureHeight = 0;
    int32_t panX = 0, panY = 0;
    uint8_t* captureBuffer = nullptr;
    int32_t grabBusy = 0;
};

FakeCapture fakeCapture;
// The calls in the order they came. Tests compare the whole vector, so one more push in any fake
// changes what they must expect. The two lookups, fakeLocalAddressFor and fakeScreenSize, leave no
// entry.
std::vector<std::string> calls;
int timerFirings = 0;

void onTimerFired(void*) { ++timerFirings; }

void fakeLocalAddressFor(char* buffer)
{
    if (std::string(buffer).rfind("10.1.2.", 0) == 0)
        std::snprintf(buffer, 70, "10.1.2.3");
    else
        buffer[0] = '\0';
}
// Runs on the dialog's real timer instead of faking it, so a dialog must exist before a Start. The
// timer it starts here is stopped in fakeCaptureRelease.
int32_t fakeCaptureInit()
{
    fakeCapture.screenWidth = 1280;
    fakeCapture.screenHeight = 720;
    calls.push_back("captureInit");
    CvlmirrorDlg::instance()->startCaptureTimer(150, onTimerFired, nullptr);
    return 0;
}
void fakeCaptureRelease()
{
    calls.push_back("captureRelease");
    CvlmirrorDlg::instance()->stopCaptureTimer();
}
// Gives the same size as fakeCaptureInit, but without a Start: the list test expects 1280 x 720
// for "PC Resolution" although nothing has been started.
int32_t fakeScreenSize(int32_t* w, int32_t* h)
{
    *w = 1280;
    *h = 720;
    return 1;
}
// Keeps the fifth argument, the size, so argv must have at least five entries. With no list row
// selected the tests see "400x600" here.
void fakeServerMain(int32_t, char** argv) { calls.push_back(std::string("serverMain ") + argv[4]); }
void fakeServerShutdown() { calls.push_back("serverShutdown"); }
int32_t fakeOpenStream(const char* r, const char*)
{
    calls.push_back(std::string("openStream ") + r);
    return 0;
}
// Comes last when a run ends by Stop, and not at all when it ends by Exit; the tests tell the two
// endings apart by this entry.
void fakeHome(const char* r) { calls.push_back(std::string("home ") + r); }

int32_t webEnabled = 0;
void fakeSetWebEnabled(int32_t enabled) { webEnabled = enabled; }
void fakeWebAddress(const char* local, char* buffer, int32_t size)
{
    std::snprintf(buffer, static_cast<size_t>(size), "%s",
                  webEnabled ? (std::string("http://") + local + ":5801/#k=00ff").c_str() : "");
}

const PanelServices fakeServices = {
    fakeLocalAddressFor, fakeCaptureInit,    fakeCaptureRelease, fakeScreenSize, nullptr,
    fakeServerMain,      fakeServerShutdown, fakeOpenStream,     fakeHome,       nullptr,
    fakeSetWebEnabled,   fakeWebAddress};
PanelCapture view = {&fakeCapture.screenWidth,   &fakeCapture.screenHeight,
                     &fakeCapture.captureWidth,  &fakeCapture.captureHeight,
                     &fakeCapture.panX,          &fakeCapture.panY,
                     &fakeCapture.captureBuffer, &fakeCapture.grabBusy};

class DialogTest : public testing::Test {
protected:
    void SetUp() override
    {
        calls.clear();
        timerFirings = 0;
        webEnabled = 0;
        panel_setServices(&fakeServices, &view);
        panel_reset();
        // The dialog's settings go to a folder of this test, not yet made.
        ASSERT_TRUE(configDir.isValid());
        configHome = configDir.filePath("config");
        qputenv("XDG_CONFIG_HOME", configHome.toLocal8Bit());
        open();
    }
    void TearDown() override
    {
        OnExit();
        delete dialog;
    }

    // Shows a new dialog, as a new run of the program would.
    void open()
    {
        dialog = new CvlmirrorDlg;
        dialog->show();
        // An ASSERT needs a function that returns void, and on failure leaves just this function,
        // before the widget pointers below are set.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
        address = child<QLineEdit>("1002");
        status = child<QLineEdit>("1003");
        start = child<QPushButton>("IDOK");
        stop = child<QPushButton>("IDCANCEL");
        exitButton = child<QPushButton>("1007");
        fit = child<QCheckBox>("1006");
        list = child<QListWidget>("1010");
    }
    // Imitates leaving the program and starting it again. As both the dialog and the panel's state
    // are renewed, an address shown afterwards must have come from the settings file. The calls
    // list is kept; a test that wants it empty clears it.
    void reopen()
    {
        OnExit();
        delete dialog;
        panel_reset();
        open();
    }
    QString settingsFile() const { return configHome + "/vlmirror/vlmirror.conf"; }

    // Finds a control by object name. It returns a value, so it cannot use ASSERT: a missing
    // control is reported with its name and the caller gets null.
    template <typename T>
    T* child(const char* name)
    {
        T* widget = dialog->findChild<T*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    // Sends one key at a time, so the field can refuse single characters. Text already there
    // stays, which is why tests clear the field before typing a second address.
    void typeAddress(const char* text)
    {
        address->setFocus();
        QTest::keyClicks(address, text);
    }

    // Deleted from the disk with the fixture object, which gtest makes anew for each test.
    QTemporaryDir configDir;
    QString configHome;
    CvlmirrorDlg* dialog = nullptr;
    QLineEdit* address = nullptr;
    QLineEdit* status = nullptr;
    QPushButton* start = nullptr;
    QPushButton* stop = nullptr;
    QPushButton* exitButton = nullptr;
    QCheckBox* fit = nullptr;
    QListWidget* list = nullptr;
};

TEST_F(DialogTest, ControlsAndTexts)
{
    EXPECT_EQ(dialog->windowTitle(), "Vorlane");
    EXPECT_FALSE(dialog->windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(dialog->windowFlags() & Qt::WindowSystemMenuHint);
    EXPECT_FALSE(dialog->windowIcon().isNull());
    EXPECT_EQ(start->text(), "Start");
    EXPECT_TRUE(start->isDefault());
    EXPECT_EQ(stop->text(), "Stop");
    EXPECT_EQ(exitButton->text(), "Exit");
    EXPECT_EQ(fit->text(), "Fit To Screen");
    EXPECT_FALSE(fit->isChecked());
    EXPECT_TRUE(status->text().isEmpty());
    EXPECT_FALSE(status->isReadOnly());
    ASSERT_EQ(list->count(), 3);
    EXPECT_EQ(list->item(0)->text(), "4:3");
    EXPECT_EQ(list->item(1)->text(), "16:9");
    EXPECT_EQ(list->item(2)->text(), "PC Resolution");
    EXPECT_TRUE(list->selectedItems().isEmpty());
    std::vector<QString> labels;
    for (QLabel* label : dialog->findChildren<QLabel*>())
        labels.push_back(label->text());
    // The third is the web address, empty until a run lets browsers watch.
    EXPECT_EQ(labels, (std::vector<QString>{"Server IP", "Resolution", ""}));
    EXPECT_NE(dialog->findChild<PanArrows*>("1014"), nullptr);
    EXPECT_NE(dialog->findChild<PanArrows*>("1015"), nullptr);
}

TEST_F(DialogTest, EachUpDownControlIsSplitBetweenItsTwoArrows)
{
    for (const char* name : {"1014", "1015"}) {
        SCOPED_TRACE(name);
        PanArrows* arrows = dialog->findChild<PanArrows*>(name);
        ASSERT_NE(arrows, nullptr);
        const QRect less = arrows->lessButton()->geometry();
        const QRect more = arrows->moreButton()->geometry();
        EXPECT_FALSE(less.isEmpty());
        EXPECT_FALSE(more.isEmpty());
        EXPECT_FALSE(less.intersects(more));
        // united() gives the bounding rectangle, so this fails when an arrow sticks out of the
        // control or leaves one of its outer edges uncovered.
        EXPECT_EQ(less.united(more), arrows->rect());
        // Up or left first.
        EXPECT_TRUE(std::string(name) == "1014" ? less.bottom() < more.top()
                                                : less.right() < more.left());
    }
}

TEST_F(DialogTest, StartStopClicksAndStatusTexts)
{
    typeAddress("10.9.9.9");
    QTest::mouseClick(start, Qt::LeftButton);
    EXPECT_EQ(status->text(), "Invalid Server ip, pls check !!");
    // A refused address must stop the Start before capture or server are touched, hence no calls
    // at all.
    EXPECT_TRUE(calls.empty());

    address->clear();
    typeAddress("10.1.2.40");
    QTest::mouseClick(start, Qt::LeftButton);
    EXPECT_EQ(status->text(), "Communicating to server");
    // The order matters: capture is ready before the server starts, and the receiver is told to
    // open the stream last, when there is a server to connect to.
    EXPECT_EQ(calls, (std::vector<std::string>{"captureInit", "serverMain 400x600",
                                               "openStream 10.1.2.40"}));
    EXPECT_STREQ(panelState.receiverAddress, "10.1.2.40");

    QTest::mouseClick(start, Qt::LeftButton);
    EXPECT_EQ(status->text(), "Already started !!");

    QTest::mouseClick(stop, Qt::LeftButton);
    EXPECT_EQ(status->text(), "Server Stopped !!");
    EXPECT_EQ(calls.back(), "home 10.1.2.40");
    EXPECT_TRUE(dialog->isVisible());
}

TEST_F(DialogTest, EnterStartsAndEscapeStopsWithoutClosing)
{
    typeAddress("10.1.2.40");
    QTest::keyClick(address, Qt::Key_Return);
    EXPECT_EQ(panelState.serverStarted, 1);
    EXPECT_TRUE(dialog->isVisible());

    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_EQ(panelState.serverStarted, 0);
    EXPECT_EQ(status->text(), "Server Stopped !!");
    EXPECT_TRUE(dialog->isVisible());

    QTest::keyClick(dialog, Qt::Key_Escape);  // idle: nothing
    EXPECT_TRUE(dialog->isVisible());
    // close() takes the same way as a close request from outside; the dialog must stay, as Exit is
    // the way out.
    dialog->close();  // a close request from the window system is refused
    EXPECT_TRUE(dialog->isVisible());
}

TEST_F(DialogTest, ExitClosesWhileRunningWithoutHome)
{
    typeAddress("10.1.2.40");
    QTest::mouseClick(start, Qt::LeftButton);
    // Drops the entries of the Start, so that the comparison below sees just what Exit causes:
    // shutdown and release, without the "home" that Stop sends.
    calls.clear();
    QTest::mouseClick(exitButton, Qt::LeftButton);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    EXPECT_EQ(calls, (std::vector<std::string>{"serverShutdown", "captureRelease"}));
    EXPECT_EQ(status->text(), "Server Stopped !!");
}

TEST_F(DialogTest, ExitWhenIdleJustCloses)
{
    // exec() blocks in its own event loop, so the click is queued beforehand and delivered once
    // that loop runs. Without it the test would hang.
    QTimer::singleShot(0, exitButton, [this] { QTest::mouseClick(exitButton, Qt::LeftButton); });
    EXPECT_EQ(dialog->exec(), QDialog::Rejected);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(status->text().isEmpty());
}

TEST_F(DialogTest, ListAndBoxSetTheTarget)
{
    struct Case {
        int row;
        int32_t width, height;
    };
    // Expected targets per row; the last is the size of the fake screen.
    for (Case c : {Case{0, 1023, 768}, Case{1, 1023, 600}, Case{2, 1280, 720}}) {
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          list->visualItemRect(list->item(c.row)).center());
        // A row outside the viewport does not take the first click, and the current row then stays
        // as it was.
        if (list->currentRow() != c.row) {  // the list shows one row: scroll to it
            list->scrollToItem(list->item(c.row));
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                              list->visualItemRect(list->item(c.row)).center());
        }
        EXPECT_EQ(panelState.targetWidth, c.width) << c.row;
        EXPECT_EQ(panelState.targetHeight, c.height) << c.row;
    }
    list->clearSelection();
    // With no row selected the target goes back to its default rather than keeping the last
    // choice.
    EXPECT_EQ(panelState.targetWidth, 600);

    QTest::mouseClick(fit, Qt::LeftButton);
    EXPECT_EQ(panelState.fitToScreen, 1);
    QTest::mouseClick(fit, Qt::LeftButton);
    EXPECT_EQ(panelState.fitToScreen, 0);
}

TEST_F(DialogTest, ArrowsPanTheWindowAndTheTimerRuns)
{
    typeAddress("10.1.2.40");
    QTest::mouseClick(start, Qt::LeftButton);
    PanArrows* horizontal = dialog->findChild<PanArrows*>("1015");
    PanArrows* vertical = dialog->findChild<PanArrows*>("1014");
    QTest::mouseClick(horizontal->moreButton(), Qt::LeftButton);
    QTest::mouseClick(horizontal->moreButton(), Qt::LeftButton);
    QTest::mouseClick(horizontal->lessButton(), Qt::LeftButton);
    QTest::mouseClick(vertical->moreButton(), Qt::LeftButton);
    // Each click pans by 10: two to the right and one back leave 10.
    EXPECT_EQ(fakeCapture.panX, 10);
    EXPECT_EQ(fakeCapture.panY, 10);
    QTest::mouseClick(vertical->lessButton(), Qt::LeftButton);
    QTest::mouseClick(vertical->lessButton(), Qt::LeftButton);
    // From 10, the first click up gives 0 and the second must not go below it.
    EXPECT_EQ(fakeCapture.panY, 0);

    EXPECT_TRUE(QTest::qWaitFor([] { return timerFirings >= 2; }, 2000));
    QTest::mouseClick(stop, Qt::LeftButton);
    const int fired = timerFirings;
    // Longer than two timer periods of 150, so a timer still running would have fired and changed
    // the count.
    QTest::qWait(400);
    EXPECT_EQ(timerFirings, fired);
}

TEST_F(DialogTest, StartReadsTheFieldAsTypedNow)
{
    typeAddress("10.1.2.4");
    address->blockSignals(true);  // digits that no change notification reported
    QTest::keyClicks(address, "1");
    address->blockSignals(false);
    QTest::mouseClick(start, Qt::LeftButton);
    EXPECT_STREQ(panelState.receiverAddress, "10.1.2.41");
}

TEST_F(DialogTest, AddressFieldTakesOnlyAddressText)
{
    typeAddress("1a0.1b.2c.4d0.9.7");
    EXPECT_EQ(address->text(), "10.1.2.40");
    address->clear();
    // The 6 would make 256 and the second 0 would make 300, so both are refused and the keys after
    // them still count: "25.30.1".
    typeAddress("256.300.1");
    EXPECT_EQ(address->text(), "25.30.1");
}

TEST_F(DialogTest, TheAddressOfASuccessfulStartIsShownAtTheNextOpening)
{
    typeAddress("10.9.9.9");  // no local address on its network: Start fails
    QTest::mouseClick(start, Qt::LeftButton);
    ASSERT_EQ(status->text(), "Invalid Server ip, pls check !!");
    EXPECT_FALSE(QFileInfo::exists(configHome)) << "a failed Start stored something";
    reopen();
    EXPECT_EQ(address->text(), "");

    typeAddress("10.1.2.40");
    QTest::mouseClick(start, Qt::LeftButton);
    ASSERT_EQ(panelState.serverStarted, 1);
    // Read back through QSettings itself, independently of the dialog's own reading code.
    EXPECT_EQ(QSettings(settingsFile(), QSettings::IniFormat).value("receiverAddress").toString(),
              "10.1.2.40");
    // The folders that were missing are made, private to the user.
    for (const QString& folder : {configHome, configHome + "/vlmirror"}) {
        struct stat info {};
        ASSERT_EQ(stat(folder.toLocal8Bit().constData(), &info), 0) << folder.toStdString();
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder.toStdString();
    }
    QTest::mouseClick(stop, Qt::LeftButton);

    reopen();
    EXPECT_EQ(address->text(), "10.1.2.40");
    EXPECT_STREQ(panel_addressText(), "10.1.2.40");
    // A failed Start leaves the remembered address as it was.
    address->clear();
    typeAddress("10.9.9.8");
    QTest::mouseClick(start, Qt::LeftButton);
    ASSERT_EQ(panelState.serverStarted, 0);
    reopen();
    EXPECT_EQ(address->text(), "10.1.2.40");

    // Start as it opened: the remembered receiver is mirrored to.
    calls.clear();
    // Nothing is typed after the reopening, so the address must reach the panel from the settings
    // and not by way of key presses.
    QTest::mouseClick(start, Qt::LeftButton);
    EXPECT_EQ(panelState.serverStarted, 1);
    EXPECT_EQ(calls.back(), "openStream 10.1.2.40");
}

// "Let browsers watch": unticked at first, remembered as the user leaves
// it, and while a run lets browsers watch the dialog shows the address and
// its QR code.
TEST_F(DialogTest, LetBrowsersWatchIsRememberedAndShowsTheAddressWhileRunning)
{
    QCheckBox* web = child<QCheckBox>("webCheck");
    QLabel* webAddress = child<QLabel>("webAddress");
    QrView* qr = child<QrView>("webQr");
    ASSERT_TRUE(web && webAddress && qr);
    EXPECT_EQ(web->text(), "Let browsers watch");
    EXPECT_FALSE(web->isChecked());

    QTest::mouseClick(web, Qt::LeftButton);
    ASSERT_TRUE(web->isChecked());
    EXPECT_EQ(QSettings(settingsFile(), QSettings::IniFormat).value("letBrowsersWatch").toString(),
              "true");
    reopen();
    web = child<QCheckBox>("webCheck");
    webAddress = child<QLabel>("webAddress");
    qr = child<QrView>("webQr");
    EXPECT_TRUE(web->isChecked());
    EXPECT_EQ(panelState.letBrowsersWatch, 1);

    typeAddress("10.1.2.40");
    QTest::mouseClick(start, Qt::LeftButton);
    ASSERT_EQ(panelState.serverStarted, 1);
    EXPECT_EQ(webEnabled, 1);
    EXPECT_EQ(webAddress->text(), "Browsers: http://10.1.2.3:5801/#k=00ff");
    EXPECT_EQ(qr->text(), "http://10.1.2.3:5801/#k=00ff");
    // The widget as drawn reads back as the address.
    const QString png = configDir.filePath("qr.png");
    ASSERT_TRUE(qr->grab().save(png));
    const QString decoded = configDir.filePath("qr.txt");
    EXPECT_EQ(vltest::runToEnd({"/usr/bin/zbarimg", "--quiet", "--raw", "-Sdisable",
                                "-Sqrcode.enable", png.toStdString()},
                               decoded.toStdString(), 20000),
              0);
    EXPECT_NE(vltest::readFile(decoded.toStdString()).find("http://10.1.2.3:5801/#k=00ff\n"),
              std::string::npos)
        << vltest::readFile(decoded.toStdString());
    QTest::mouseClick(stop, Qt::LeftButton);
    EXPECT_EQ(webAddress->text(), "");
    EXPECT_EQ(qr->code().size, 0);

    QTest::mouseClick(web, Qt::LeftButton);
    EXPECT_FALSE(web->isChecked());
    reopen();
    EXPECT_FALSE(child<QCheckBox>("webCheck")->isChecked());
    QTest::mouseClick(start, Qt::LeftButton);
    ASSERT_EQ(panelState.serverStarted, 1);
    EXPECT_EQ(webEnabled, 0);
    EXPECT_EQ(child<QLabel>("webAddress")->text(), "");
}

TEST_F(DialogTest, OnlyADottedAddressIsTakenFromTheSettings)
{
    struct Case {
        const char* stored;
        const char* shown;
    };
    // Accepted are exactly four numbers from 0 to 255 without leading zeros. Anything else, even a
    // single trailing space, opens as an empty field and is not repaired.
    const Case cases[] = {
        {"192.168.1.20", "192.168.1.20"},
        {"0.0.0.0", "0.0.0.0"},
        {"10.1.2", ""},
        {"10.1.2.40.5", ""},
        {"256.1.2.3", ""},
        {"010.1.2.3", ""},
        {"10.1.2.40 ", ""},
        {"tv.local", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        // The temporary QSettings writes its file when it is destroyed at the end of this
        // statement, so the value is on disk before reopen() reads it.
        QSettings(settingsFile(), QSettings::IniFormat).setValue("receiverAddress", c.stored);
        reopen();
        EXPECT_EQ(address->text(), c.shown);
        EXPECT_STREQ(panel_addressText(), c.shown);
    }
}

// Entries planted where the settings live.  Whatever stands there, no other
// file changes, the log says what became of the address, and the Start goes
// on.  A settings file that is a link (kept with other dotfiles) is written
// through, as Qt does, and that counts as kept.
struct PlantedSettingsCase {
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    const char* at;     // where the entry stands, after the configuration folder
    const char* entry;  // "dotfile" (a link to a settings file elsewhere), "link" (to
                        // another file), "folder" or "file"
    bool kept;          // the address can be read at the next opening
    const char* line;   // in the log
};

// Found by gtest through the argument's namespace; without it a failure would show the struct as
// raw bytes.
void PrintTo(const PlantedSettingsCase& c, std::ostream* os) { *os << c.name; }

const PlantedSettingsCase plantedSettingsCases[] = {
    {"DotfileLinkAtTheFile", "/vlmirror/vlmirror.conf", "dotfile", true,
     "vlmirror.conf: receiver address written to "},
    {"LinkAtTheLockName", "/vlmirror/vlmirror.conf.lock", "link", false,
     "vlmirror.conf.lock is in the way (not a plain file), receiver address not kept\n"},
    {"FolderInTheWay", "/vlmirror/vlmirror.conf", "folder", false,
     "vlmirror.conf: not written (access error), receiver address not kept\n"},
    {"FileWhereTheFolderShouldBe", "/vlmirror", "file", false,
     "vlmirror.conf: not written (access error), receiver address not kept\n"},
};

class PlantedSettings : public DialogTest,
                        public testing::WithParamInterface<PlantedSettingsCase> {};

// Gives "" for a file that is missing or cannot be read, so a comparison with expected contents
// also fails when the file has gone.
std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_P(PlantedSettings, NoOtherFileChangesAndTheStartGoesOn)
{
    const PlantedSettingsCase& c = GetParam();
    const std::string config = configHome.toStdString();
    const std::string outside = configDir.filePath("outside").toStdString();
    const std::string victim = outside + "/victim";
    ASSERT_EQ(vltest::runToEnd({"mkdir", "-p", "-m", "700", config + "/vlmirror", outside}), 0);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // dialog runs.
    std::ofstream(victim) << "precious\n";
    const std::string at = config + c.at;
    const std::string entry = c.entry;
    if (entry == "dotfile") {
        std::ofstream(outside + "/vlmirror.conf") << "[General]\n";
        ASSERT_EQ(symlink((outside + "/vlmirror.conf").c_str(), at.c_str()), 0);
    } else if (entry == "link") {
        // Writing through this link would change the victim file, whose text is compared after the
        // Start.
        ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0);
    } else if (entry == "folder") {
        ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
        std::ofstream(at + "/kept") << "kept\n";
    } else {
        // The folder made above stands at this very path and has to go before a plain file can
        // take its place.
        ASSERT_EQ(vltest::runToEnd({"rm", "-rf", at}), 0);
        std::ofstream(at) << "kept\n";
    }

    VlLogCapture log;
    typeAddress("10.1.2.40");
    QTest::mouseClick(start, Qt::LeftButton);
    EXPECT_EQ(panelState.serverStarted, 1);
    EXPECT_EQ(status->text(), "Communicating to server");
    EXPECT_EQ(fileText(victim), "precious\n");
    EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    // Searches from the end of the matched text, so the words "receiver address" within it do not
    // count and a second report would be found.
    EXPECT_EQ(log.text().find("receiver address", log.text().find(c.line) + std::strlen(c.line)),
              std::string::npos)
        << "one line: " << log.text();
    if (entry == "folder") {
        EXPECT_EQ(fileText(at + "/kept"), "kept\n");
    }
    if (entry == "file") {
        EXPECT_EQ(fileText(at), "kept\n");
    }
    if (entry == "dotfile") {
        struct stat info {};
        // lstat looks at the link itself where stat would follow it. The link must still be there:
        // the address was written through it and did not replace it.
        ASSERT_EQ(lstat(at.c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode));
        EXPECT_NE(fileText(outside + "/vlmirror.conf").find("receiverAddress=10.1.2.40"),
                  std::string::npos);
    }
    QTest::mouseClick(stop, Qt::LeftButton);
    reopen();
    EXPECT_EQ(address->text(), c.kept ? "10.1.2.40" : "");
}

INSTANTIATE_TEST_SUITE_P(Cases, PlantedSettings, testing::ValuesIn(plantedSettingsCases),
                         [](const testing::TestParamInfo<PlantedSettingsCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

TEST(DialogSettingsPath, FromTheEnvironmentsFolders)
{
    struct Case {
        const char* configHome;
        const char* home;
        const char* path;
    };
    // A configuration folder counts when it is an absolute path, and its trailing slashes are
    // dropped. Null, empty or relative, it gives way to .config in the home folder; with no home
    // either, the path is empty.
    const Case cases[] = {
        {"/x/conf", "/home/u", "/x/conf/vlmirror/vlmirror.conf"},
        {"/x/conf//", "/home/u", "/x/conf/vlmirror/vlmirror.conf"},
        {nullptr, "/home/u", "/home/u/.config/vlmirror/vlmirror.conf"},
        {"", "/home/u", "/home/u/.config/vlmirror/vlmirror.conf"},
        {"relative/conf", "/home/u", "/home/u/.config/vlmirror/vlmirror.conf"},
        {nullptr, nullptr, ""},
        {nullptr, "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dialog_settingsPath(c.configHome, c.home), c.path)
            << (c.configHome ? c.configHome : "(null)") << " " << (c.home ? c.home : "(null)");
}

// The Qt tests run with a runtime folder of their own, so Qt finds one of the
// user's own and says nothing about it.
std::vector<std::string> qtMessages;
void keepQtMessage(QtMsgType, const QMessageLogContext&, const QString& text)
{
    qtMessages.push_back(text.toStdString());
}

TEST(QtTestRun, HasAPrivateRuntimeFolderQtTakesSilently)
{
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    ASSERT_NE(runtime, nullptr);
    struct stat info {};
    ASSERT_EQ(lstat(runtime, &info), 0) << runtime;
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, geteuid());
    qtMessages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(keepQtMessage);
    const QString location = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    qInstallMessageHandler(previous);
    EXPECT_EQ(location.toStdString(), std::string(runtime));
    EXPECT_TRUE(qtMessages.empty()) << qtMessages.front();
}

}  // namespace
