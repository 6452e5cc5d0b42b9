// The web address as a QR code: the matrix has the size of its version, the
// three finder patterns and the timing lines, and zbarimg reads the text
// back from a PNG of it.
#include "ui/panel_qr.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace {

int dark(const PanelQr& qr, int x, int y)
{
    return qr.modules[static_cast<size_t>(y) * qr.size + x];
}

// The 7 x 7 finder pattern with its light separator, at the corner x0, y0.
void expectFinder(const PanelQr& qr, int x0, int y0)
{
    for (int y = -1; y <= 7; ++y) {
        for (int x = -1; x <= 7; ++x) {
            const int mx = x0 + x, my = y0 + y;
            if (mx < 0 || my < 0 || mx >= qr.size || my >= qr.size)
                continue;
            const int ring = std::max(std::abs(2 * x - 6), std::abs(2 * y - 6)) /
                             2;  // 0 centre .. 3 edge
            const int want = (x < 0 || y < 0 || x > 6 || y > 6) ? 0 : (ring == 2 ? 0 : 1);
            EXPECT_EQ(dark(qr, mx, my), want)
                << "finder at " << x0 << "," << y0 << ": " << x << "," << y;
        }
    }
}

// The matrix as a PNG of scale pixels a module, with a quiet zone of 4.
bool writePng(const PanelQr& qr, const std::string& path, int scale)
{
    const int side = (qr.size + 8) * scale;
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<uint8_t> row(static_cast<size_t>(side));
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const int mx = x / scale - 4, my = y / scale - 4;
            const bool inside = mx >= 0 && my >= 0 && mx < qr.size && my < qr.size;
            row[static_cast<size_t>(x)] = inside && dark(qr, mx, my) ? 0 : 255;
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return fclose(f) == 0;
}

struct QrCase {
    const char* name;
    std::string text;
    int version;
};

class PanelQrCodes : public testing::TestWithParam<QrCase> {};

TEST_P(PanelQrCodes, HoldTheAddressInTheSmallestVersion)
{
    const QrCase& c = GetParam();
    PanelQr qr;
    ASSERT_EQ(panel_qrEncode(c.text.c_str(), &qr), 1);
    EXPECT_EQ(qr.version, c.version);
    EXPECT_EQ(qr.size, 17 + 4 * c.version);
    ASSERT_EQ(qr.modules.size(), static_cast<size_t>(qr.size) * qr.size);
    expectFinder(qr, 0, 0);
    expectFinder(qr, qr.size - 7, 0);
    expectFinder(qr, 0, qr.size - 7);
    for (int i = 8; i < qr.size - 8; ++i) {
        EXPECT_EQ(dark(qr, i, 6), i % 2 == 0 ? 1 : 0) << "timing row at " << i;
        EXPECT_EQ(dark(qr, 6, i), i % 2 == 0 ? 1 : 0) << "timing column at " << i;
    }
    // The dark module beside the lower left finder.
    EXPECT_EQ(dark(qr, 8, qr.size - 8), 1);

    ASSERT_EQ(access("/usr/bin/zbarimg", X_OK), 0)
        << "zbarimg is missing: scripts/install-deps.sh installs zbar-tools";
    char tmpl[] = "/tmp/vlm-qr-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ASSERT_TRUE(writePng(qr, dir + "/code.png", 4));
    const int status = vltest::runToEnd({"/usr/bin/zbarimg", "--quiet", "--raw", "-Sdisable",
                                         "-Sqrcode.enable", dir + "/code.png"},
                                        dir + "/out.txt", 20000);
    const std::string decoded = vltest::readFile(dir + "/out.txt");
    std::system(("rm -rf " + dir).c_str());
    EXPECT_EQ(status, 0);
    // Its own diagnostics (a missing system bus) may come before the text.
    const std::string want = c.text + "\n";
    EXPECT_TRUE(decoded == want || (decoded.size() > want.size() &&
                                    decoded.compare(decoded.size() - want.size() - 1,
                                                    want.size() + 1, "\n" + want) == 0))
        << decoded;
}

// clang-format off
const QrCase qrCases[] = {
    {"short", "http://10.0.0.2:5801/", 2},
    {"address_with_key", "http://192.168.1.5:5801/#k=3f9c0a1b2c3d4e5f60718293a4b5c6d7", 4},
    {"long_host", "http://192.168.100.200:5801/#k=ffffffffffffffffffffffffffffffff&x=" + std::string(100, 'a'), 9},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Qr, PanelQrCodes, testing::ValuesIn(qrCases),
                         [](const testing::TestParamInfo<QrCase>& i) { return i.param.name; });

TEST(PanelQr, RefusesAnEmptyOrOverlongText)
{
    PanelQr qr;
    qr.size = 5;
    EXPECT_EQ(panel_qrEncode("", &qr), 0);
    EXPECT_EQ(qr.size, 0);
    EXPECT_TRUE(qr.modules.empty());
    EXPECT_EQ(panel_qrEncode(std::string(3000, 'x').c_str(), &qr), 0);
    EXPECT_EQ(qr.version, 0);
}

}  // namespace
