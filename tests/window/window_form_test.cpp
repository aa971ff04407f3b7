#include <gtest/gtest.h>

#include <QImage>

#include "window_fixture.h"

namespace {

// One row of the form table. The text is compared for labels alone, so the progress bar's row may
// leave it null.
struct WidgetCase {
    const char* name;
    QRect geometry;
    const char* text;
};

TEST(WindowForm, WidgetsHaveTheirNamesGeometryAndFormTexts) {
    WindowHarness h("", UART);
    MainWindow& w = h.Build();
    EXPECT_EQ(w.objectName(), "MainWindow");
    // Size, minimum and maximum are equal, so the window can't be resized and the absolute
    // positions below stay valid.
    EXPECT_EQ(w.size(), QSize(665, 517));
    EXPECT_EQ(w.minimumSize(), QSize(665, 517));
    EXPECT_EQ(w.maximumSize(), QSize(665, 517));
    EXPECT_EQ(w.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(w.centralWidget()->objectName(), "centralwidget");

    // Rows stand in the order of the central widget's children, so a new widget needs its row at
    // the matching place. progressBarFrame has the same rectangle as progressBar and comes later,
    // which puts the frame on top of the bar. Labels filled from the configuration are empty here
    // because the configuration sets none of their keys.
    const WidgetCase widgets[] = {
        {"titleLabel", {40, 30, 201, 21}, "Firmware upgrade"},
        {"productLabel", {40, 55, 201, 21}, ""},
        {"typeLabel", {40, 80, 181, 21}, ""},
        {"progressBar", {148, 400, 477, 40}, nullptr},
        {"updateButton", {40, 400, 99, 40}, "UPDATE"},
        {"instructionsLabel", {40, 160, 201, 231}, ""},
        {"versionNumberLabel", {560, 55, 58, 16}, ""},
        {"versionLabel", {520, 30, 101, 16}, "Version"},
        {"progressBarFrame", {148, 400, 477, 40}, ""},
        {"infoLabel", {40, 478, 311, 31}, "Update requires cable with USB-C connector."},
        {"statusLabel", {40, 446, 585, 24}, "Looking for a device behind a serial bridge"},
    };
    const QObjectList children = w.centralWidget()->children();
    // Stops the test on a mismatch, since the loop uses the table's index on the child list and
    // would run past the end of a shorter one. children() also counts objects that are not
    // widgets, such as a layout.
    ASSERT_EQ(children.size(), std::size(widgets));
    for (std::size_t i = 0; i < std::size(widgets); ++i) {
        SCOPED_TRACE(widgets[i].name);
        auto* widget = qobject_cast<QWidget*>(children[static_cast<qsizetype>(i)]);
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->objectName(), widgets[i].name);  // creation order is stacking order
        EXPECT_EQ(widget->geometry(), widgets[i].geometry);
        // The cast gives null for the button and the bar, which keeps the bar's null text away
        // from the comparison.
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            EXPECT_EQ(label->text(), widgets[i].text);
        }
    }
    EXPECT_EQ(h.Widget<QLabel>("progressBarFrame")->styleSheet(),
              "border: 1px solid white; border-radius: 3px;");
    EXPECT_EQ(h.Widget<QLabel>("instructionsLabel")->alignment(), Qt::AlignLeft | Qt::AlignBottom);
    EXPECT_EQ(h.Widget<QLabel>("versionLabel")->alignment(), Qt::AlignRight | Qt::AlignVCenter);
    EXPECT_EQ(h.Widget<QLabel>("instructionsLabel")->minimumHeight(), 200);
}

TEST(WindowForm, StartsWithDimmedDisabledButtonAndEmptyBar) {
    WindowHarness h("", UART);
    h.Build();
    EXPECT_FALSE(h.Button()->isEnabled());
    EXPECT_EQ(h.Button()->text(), "UPDATE");
    EXPECT_EQ(h.Button()->styleSheet(), dimmed_button_style);
    EXPECT_EQ(h.Bar()->value(), 0);
    // A QProgressBar starts with the format "%p%", so an empty one means the window has cleared it
    // and no percentage is drawn.
    EXPECT_EQ(h.Bar()->format(), "");
    EXPECT_EQ(h.Status()->text(), "Looking for a device behind a serial bridge");
}

TEST(WindowForm, ProgressBarPaletteMatchesBranding) {
    WindowHarness h("", UART);
    h.Build();
    const QPalette p = h.Bar()->palette();
    // A palette holds a separate colour for each group and role. These three roles agree in all
    // groups, while others differ: Window is black when active but (0, 1, 0) when inactive, so
    // they are checked one by one below.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        EXPECT_EQ(p.color(group, QPalette::Dark), QColor(191, 0, 191));
        EXPECT_EQ(p.color(group, QPalette::HighlightedText), QColor(Qt::black));
        EXPECT_EQ(p.color(group, QPalette::AlternateBase), QColor(152, 255, 152));
    }
    EXPECT_EQ(p.color(QPalette::Active, QPalette::Text), QColor(Qt::white));
    EXPECT_EQ(p.color(QPalette::Active, QPalette::ButtonText), QColor(Qt::white));
    EXPECT_EQ(p.color(QPalette::Active, QPalette::Window), QColor(Qt::black));
    EXPECT_EQ(p.color(QPalette::Inactive, QPalette::Window), QColor(0, 1, 0));
    EXPECT_EQ(p.color(QPalette::Inactive, QPalette::Base), QColor(Qt::black));
    EXPECT_EQ(p.color(QPalette::Active, QPalette::Highlight), QColor(Qt::white));
    EXPECT_EQ(p.color(QPalette::Disabled, QPalette::Highlight), QColor(255, 226, 54));
}

TEST(WindowForm, LabelsTakeTextsAndColoursFromConfiguration) {
    // The keys stand under no section header, so QSettings finds them by their bare names.
    WindowHarness h(
        "product_text=Board X\nfw_version=2.1\ninstructions_text=Plug in\n"
        "window_title=Flasher\n",
        UART);
    MainWindow& w = h.Build();
    EXPECT_EQ(w.windowTitle(), "Flasher");
    EXPECT_EQ(h.Widget<QLabel>("productLabel")->text(), "Board X");
    EXPECT_EQ(h.Widget<QLabel>("versionNumberLabel")->text(), "2.1");
    EXPECT_EQ(h.Widget<QLabel>("instructionsLabel")->text(), "Plug in");
    // WindowText is the role a QLabel draws its text with by default, so this reads the colour the
    // user would see.
    const auto colour = [&](const char* name) {
        return h.Widget<QLabel>(name)->palette().color(QPalette::WindowText);
    };
    EXPECT_EQ(colour("titleLabel"), QColor(Qt::white));
    EXPECT_EQ(colour("versionLabel"), QColor(Qt::white));
    EXPECT_EQ(colour("instructionsLabel"), QColor(Qt::lightGray));
    EXPECT_EQ(colour("productLabel"), QColor(Qt::lightGray));
    EXPECT_EQ(colour("versionNumberLabel"), QColor(Qt::lightGray));
    EXPECT_EQ(colour("infoLabel"), QColor(Qt::black));
    EXPECT_EQ(colour("statusLabel"), QColor(Qt::white));
}

// `ini` is the whole configuration of a case, and `name` becomes the end of the test's name.
struct TypeCase {
    const char* name;
    const char* ini;
    const char* shown;
};

class TypeLabel : public testing::TestWithParam<TypeCase> {};

TEST_P(TypeLabel, ShowsTargetTypeCapitalisedUnlessCustomer) {
    WindowHarness h(GetParam().ini, UART);
    h.Build();
    EXPECT_EQ(h.Widget<QLabel>("typeLabel")->text(), GetParam().shown);
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique
// within the suite. "customer" and a missing key both expect an empty label, whereas "service"
// becomes "Service".
INSTANTIATE_TEST_SUITE_P(Cases, TypeLabel,
                         testing::Values(TypeCase{"service", "fw_target_type=service\n", "Service"},
                                         TypeCase{"customer", "fw_target_type=customer\n", ""},
                                         TypeCase{"absent", "", ""},
                                         TypeCase{"factory", "fw_target_type=factory\n",
                                                  "Factory"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WindowForm, TypeLabelIsYellow) {
    WindowHarness h("fw_target_type=service\n", UART);
    h.Build();
    EXPECT_EQ(h.Widget<QLabel>("typeLabel")->palette().color(QPalette::WindowText),
              QColor(Qt::yellow));
}

// The key is present with an empty value, which must not leave the window without a title.
TEST(WindowForm, EmptyTitleFallsBackToProductName) {
    WindowHarness h("window_title=\n", UART);
    EXPECT_EQ(h.Build().windowTitle(), "Vantrel firmware updater");
}

TEST(WindowForm, BackgroundPictureStretchesOverCentralWidget) {
    WindowHarness h("", UART);
    // An empty file is enough, because this test compares the style sheet's text and never looks
    // at the drawn picture. It has to exist before Build().
    QFile picture(h.dir.filePath("back.png"));
    ASSERT_TRUE(picture.open(QIODevice::WriteOnly));
    picture.close();
    MainWindow& w = h.Build();
    // The selector limits the picture to the central widget, found by its object name. Four zero
    // slices leave no border strips, so the whole picture is stretched as the centre.
    EXPECT_EQ(w.styleSheet(), "#centralwidget {\nborder-image: url(\"" +
                                  QDir(h.dir.path()).absoluteFilePath("back.png") +
                                  "\") 0 0 0 0 stretch stretch;\n}\n");
}

// The picture must reach the screen whatever the resources folder is called.
TEST(WindowForm, BackgroundIsDrawnFromAFolderNamedWithQuotesAndBrackets) {
    // One flat colour survives any stretching unchanged, so a single pixel can tell whether the
    // picture was drawn.
    const QColor green(10, 200, 30);
    // Quotes, brackets and backslashes have a meaning inside a style sheet's url("..."), so a path
    // pasted in without escaping could break the rule. The plain name shows that drawing works
    // without them.
    for (const char* folder : {"it's (a) folder", "say \"cheese\" \\ here", "plain"}) {
        SCOPED_TRACE(folder);
        WindowHarness h("", UART);
        const QString resources = h.dir.filePath(folder);
        ASSERT_TRUE(QDir().mkpath(resources));
        QImage picture(8, 8, QImage::Format_RGB32);
        picture.fill(green);
        ASSERT_TRUE(picture.save(resources + "/back.png"));
        // Set before Build(), which passes this folder to the window. The configuration and the
        // firmware image stay in `h.dir`.
        h.resources_path = resources;
        MainWindow& w = h.Build();
        // grab() renders the widget without the window being shown. The point read below, (400,
        // 250), lies right of instructionsLabel, which ends at x = 240, and above the bar, which
        // starts at y = 400.
        const QImage drawn = w.centralWidget()->grab().toImage();
        // A spot that no widget covers.
        EXPECT_EQ(drawn.pixelColor(400, 250).name(), green.name());
    }
}

TEST(WindowForm, NoPictureLeavesBackgroundUnset) {
    WindowHarness h("", UART);
    EXPECT_EQ(h.Build().styleSheet(), "");
}

// The harness passes `product_type` to the window in place of the machine's own, so all three
// cases run on any platform.
struct FaceCase {
    const char* name;
    const char* product_type;
    bool in_points;  // otherwise the same numbers are pixel sizes
};

class ShippedFaces : public testing::TestWithParam<FaceCase> {};

// The form was measured where a point is a pixel; only macOS keeps point sizes.
TEST_P(ShippedFaces, AreLoadedFromResourcesInTheirSizes) {
    WindowHarness h("", UART, GetParam().product_type);
    // The copies must be in place before Build(). A missing face would make Qt fall back to
    // another family, so a failed copy ends the test here.
    for (const char* face : {"VantrelSans-Regular.otf", "VantrelSans-Bold.otf"})
        ASSERT_TRUE(
            QFile::copy(QString(VANTREL_DEMO_RESOURCES) + "/" + face, h.dir.filePath(face)));
    h.Build();
    struct Expected {
        QWidget* widget;
        const char* style;
        int size;
    };
    // Filled after Build(), since the lookups go through the window it creates.
    const Expected faces[] = {
        {h.Widget<QLabel>("titleLabel"), "Bold", 20},
        {h.Widget<QLabel>("productLabel"), "Bold", 20},
        {h.Widget<QLabel>("typeLabel"), "Bold", 20},
        {h.Widget<QLabel>("versionLabel"), "Bold", 20},
        {h.Widget<QLabel>("versionNumberLabel"), "Bold", 20},
        {h.Widget<QLabel>("instructionsLabel"), "Regular", 12},
        {h.Widget<QLabel>("infoLabel"), "Regular", 10},
        {h.Status(), "Regular", 12},
        {h.Bar(), "Regular", 12},
        {h.Button(), "Bold", 16},
    };
    for (const Expected& expected : faces) {
        SCOPED_TRACE(expected.widget->objectName().toStdString());
        const QFont font = expected.widget->font();
        EXPECT_EQ(font.family(), "Vantrel Sans");
        EXPECT_EQ(font.styleName(), expected.style);
        // A QFont keeps its size in one unit and reports -1 for the other. For titleLabel, "macos"
        // gives 20 points and -1 pixels, and "debian" gives -1 points and 20 pixels.
        EXPECT_EQ(font.pointSize(), GetParam().in_points ? expected.size : -1);
        EXPECT_EQ(font.pixelSize(), GetParam().in_points ? -1 : expected.size);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ShippedFaces,
                         testing::Values(FaceCase{"macos", "macos", true},
                                         FaceCase{"debian", "debian", false},
                                         FaceCase{"windows", "windows", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The section header has no closing bracket, a key stands without a value and the product list has
// empty parts, yet construction must finish.
TEST(WindowForm, GarbageConfigurationStillBuildsTheWindowWithDefaults) {
    WindowHarness h(QByteArray("\xff\xfe[General\nwindow_title\n=\nproduct_list=::,:\n"
                               "device_id_list=a,b\n\x00\x01",
                               60),
                    UART);
    MainWindow& w = h.Build();
    EXPECT_EQ(w.windowTitle(), "Vantrel firmware updater");
    EXPECT_FALSE(h.Button()->isEnabled());
    // One recorded interval of 100 ms shows that start-up went on to arm a device check, and armed
    // it once.
    EXPECT_EQ(h.log.checks, std::vector<int>{100});
}

}  // namespace
