// Each tab at the default size against a reviewed reference. The references
// are quarter-size PNGs and the comparison tolerates small rendering
// differences (font hinting, antialiasing); a mismatch leaves the shot and a
// difference image in TF_UI_ARTIFACTS. TF_UPDATE_SCREENSHOTS=1 rewrites the
// references after a reviewed change of the look.

#include <gtest/gtest.h>

#include <QImage>
#include <QLineEdit>
#include <QScrollArea>
#include <QPainter>

#include <cstdlib>

#include "host/ui/pages.h"
#include "host/ui/startup.h"
#include "host/ui/widgets.h"
#include "support/jop_container.h"
#include "ui_fixture.h"

namespace tf::host::ui {
namespace {

using namespace test_ui;

// Renders the window and its dialogs with fixed content, shrinks each shot to a quarter and
// compares it pixel by pixel with a stored PNG. One App serves all shots: it is filled with a set
// config, workshop files and console lines, then walked through the tabs, a password view and
// three dialogs. Order matters, since each step leaves its state behind for the next. In update
// mode the shots replace the references and nothing is compared.
constexpr int SHOT_WIDTH = 1180;
constexpr int SHOT_HEIGHT = 780;
// A shot of 1180 by 780 becomes 295 by 195, which evens out fine differences in glyph edges before
// the comparison.
constexpr int REFERENCE_DIVISOR = 4;
// Mean difference per channel (0..255), and the share of pixels allowed to
// differ strongly (a channel more than 64 apart).
constexpr double MAX_MEAN_DIFFERENCE = 4.0;
// Of the 57525 pixels in a reduced window shot, at most 1150 may differ strongly.
constexpr double MAX_STRONG_SHARE = 0.02;

struct ShotDifference {
  double mean = 0.0;
  double strong_share = 0.0;
  QImage picture;
};

// Expects both images to have the same size, which the caller checks first, because the loops
// follow the size of actual alone. Channels off by 10, 0 and 70 add 80 to the total, count the
// pixel as strong since 70 is above 64, and paint it full red.
ShotDifference compare_shots(const QImage& actual, const QImage& reference) {
  ShotDifference out;
  out.picture = QImage(actual.size(), QImage::Format_RGB32);
  double total = 0.0;
  long strong = 0;
  for (int y = 0; y < actual.height(); ++y) {
    for (int x = 0; x < actual.width(); ++x) {
      const QColor a = actual.pixelColor(x, y);
      const QColor b = reference.pixelColor(x, y);
      const int dr = std::abs(a.red() - b.red());
      const int dg = std::abs(a.green() - b.green());
      const int db = std::abs(a.blue() - b.blue());
      total += dr + dg + db;
      const int worst = std::max({dr, dg, db});
      if (worst > 64) ++strong;
      // Four times the worst channel makes faint differences visible: 10 becomes 40, and from 64
      // upwards the red is capped at 255.
      out.picture.setPixelColor(x, y, QColor(std::min(255, worst * 4), 0, 0));
    }
  }
  const double pixels = static_cast<double>(actual.width()) * actual.height();
  // The total sums three channels per pixel, so the division by three gives a mean on the 0 to 255
  // scale.
  out.mean = total / (pixels * 3.0);
  out.strong_share = static_cast<double>(strong) / pixels;
  return out;
}

TEST(Screenshots, EachTabMatchesItsReviewedReference) {
  UiRoot root;
  root.install_stub_server("exit 0");
  root.write("VERSION", "1.0.0\n");
  // The fixed name and port keep the texts in the shots stable. The renewal address points at a
  // loop-back port where no answer is expected, which gives the "unreachable" that is awaited
  // below.
  root.write("config.toml", SECRET_ADMIN +
                                "[server]\nname = \"Screenshot Server\"\nport = 32887\n[bots]\nenabled = true\n"
                                "[renewal]\nbase_url = \"http://127.0.0.1:1\"\n");
  set_heading_family(detect_heading_font(test::binary_dir() / "apps" / "tumbleforge-server" / "fonts"));
  const voxel::Bytes map = voxel::generate_map_file(voxel::MapKind::flat);
  const std::string item = test::JopContainerWriter()
                               .ugc(R"({"title": "Harbour Siege", "author": "Mira", "tags": ["tdm", "ctf"]})")
                               .vxl(std::string(map.begin(), map.end()))
                               .bytes();
  // One well-formed container and one file that is none, so the workshop dialog has to show how it
  // treats both.
  root.write("library/steamapps/workshop/content/873211/2904417/harbour.jop", item);
  root.write("library/steamapps/workshop/content/873211/2904418/broken.jop", "not a container");
  auto dialogs = std::make_shared<ScriptedDialogs>();
  AppServices services = quiet_services(dialogs);
  services.workshop_libraries = std::vector<fs::path>{root.path() / "library"};
  App app(HostPaths::discover(root.path()), settled_state(), nullptr, services);
  app.show();
  // These two values arrive after the window is shown. A shot taken earlier would depend on
  // timing.
  ASSERT_TRUE(wait_for([&] { return app.master_latency() == "unreachable" && app.lan_ip().has_value(); }, 8000));
  // The console lines differ in severity and carry fixed times, so the Console shot covers several
  // styles and never changes with the clock.
  app.console_page()->append_local("Starting: /srv/tumbleforge/Tumbleforge --control-stdin", "COMMAND");
  app.console_page()->append_server("2026-01-02 03:04:05 [INFO] Tumbleforge: Server started: Screenshot Server on port 32887");
  app.console_page()->append_server("2026-01-02 03:04:06 [WARNING] Tumbleforge.world: Map hills has no sidecar");
  app.console_page()->append_server("2026-01-02 03:04:07 [ERROR] Tumbleforge: A plugin failed to load");
  app.console_page()->append_server("plain output of the server");
  ASSERT_EQ(app.width(), SHOT_WIDTH);
  ASSERT_EQ(app.height(), SHOT_HEIGHT);

  // Only the presence of the variable counts, so setting it to 0 turns on the update mode as well.
  const bool update = std::getenv("TF_UPDATE_SCREENSHOTS") != nullptr;
  const char* artifacts_env = std::getenv("TF_UI_ARTIFACTS");
  const fs::path artifacts = artifacts_env != nullptr ? fs::path(artifacts_env) : test::binary_dir() / "test-artifacts" / "host-ui";
  const fs::path references = test::source_dir() / "tests" / "host" / "ui" / "references";
  // Compares one shot with its reference (a quarter of its size).
  const auto check_shot = [&](const std::string& name, const QImage& shot) {
    const QImage small = shot.scaled(shot.width() / REFERENCE_DIVISOR, shot.height() / REFERENCE_DIVISOR,
                                     Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const fs::path reference_path = references / (name + ".png");
    if (update) {
      fs::create_directories(artifacts);
      shot.save(QString::fromStdString((artifacts / (name + "-actual.png")).string()), "PNG");
      fs::create_directories(references);
      ASSERT_TRUE(small.save(QString::fromStdString(reference_path.string()), "PNG"));
      return;
    }
    const QImage reference =
        QImage(QString::fromStdString(reference_path.string())).convertToFormat(QImage::Format_RGB32);
    // An ASSERT inside the lambda leaves only the lambda. The test is marked as failed, but the
    // remaining shots are still taken and checked.
    ASSERT_FALSE(reference.isNull()) << "no reference " << reference_path;
    ASSERT_EQ(reference.size(), small.size()) << name;
    const ShotDifference difference = compare_shots(small, reference);
    const bool matches = difference.mean <= MAX_MEAN_DIFFERENCE && difference.strong_share <= MAX_STRONG_SHARE;
    if (!matches) {
      fs::create_directories(artifacts);
      shot.save(QString::fromStdString((artifacts / (name + "-actual.png")).string()), "PNG");
      difference.picture.save(QString::fromStdString((artifacts / (name + "-difference.png")).string()), "PNG");
    }
    EXPECT_TRUE(matches) << name << ": mean difference " << difference.mean << ", strongly different share "
                         << difference.strong_share << "; see " << artifacts;
  };
  const auto grab_of = [](QWidget& widget) {
    // Lets the event loop run for 30 ms, so pending layout and paint events are handled before the
    // grab.
    QTest::qWait(30);
    return widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
  };

  // The Advanced tab shows a section with keys of several kinds.
  app.advanced_page()->select("server");
  for (std::string_view tab : TAB_NAMES) {
    app.show_tab(tab);
    const QImage shot = grab_of(app);
    ASSERT_EQ(shot.width(), SHOT_WIDTH);
    ASSERT_EQ(shot.height(), SHOT_HEIGHT);
    std::string name(tab);
    // Reference files are named in lower case, so the Host tab is compared with host.png. The cast
    // is needed because tolower is undefined for negative char values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    check_shot(name, shot);
  }

  // Generate reveals the admin password alone; the join password stays masked.
  app.show_tab("Host");
  HostPage* host = app.host_page();
  host->join_password()->setText("friends-only");
  QTest::mouseClick(host->generate_button(), Qt::LeftButton);
  // Replaces the generated password, which would differ on each run, with a fixed text. The click
  // before it is still needed, as it is what reveals the field.
  host->admin_password()->setText("a-fixed-shown-secret");
  if (auto* form = host->findChild<QScrollArea*>()) form->ensureWidgetVisible(host->admin_password(), 0, 200);
  check_shot("host-generated", grab_of(app));

  RotationDialog rotation(&app, {"alpha", "Bridge_Fort", "hills", "OldTown2"}, {"hills"}, {"alpha", "hills"});
  // Opened with show and not exec, which would block the test before the grab.
  rotation.show();
  check_shot("rotation-dialog", grab_of(rotation));
  rotation.reject();

  StatusSnapshot snapshot;
  snapshot.player_list = {{"Ann", false}, {"Bot 1", true}};
  // Points into PALETTE itself because the loop binds by reference, so the pointer stays valid
  // after the loop.
  const PaletteEntry* ban = nullptr;
  for (const PaletteEntry& entry : PALETTE)
    if (entry.label == "Ban") ban = &entry;
  ASSERT_NE(ban, nullptr);
  PaletteDialog palette(&app, *ban, snapshot, app.maps_dir());
  palette.resize(scaled(440), scaled(300));
  palette.show();
  check_shot("palette-dialog", grab_of(palette));
  palette.reject();

  WorkshopDialog workshop(app, "/srv/tumbleforge/maps");
  workshop.show();
  // The library scan finishes some time after the dialog opens. Grabbing sooner could catch a
  // half-filled list.
  ASSERT_TRUE(wait_for([&] { return workshop.scan_settled(); }, 10000));
  check_shot("workshop-dialog", grab_of(workshop));
  workshop.reject();
}

}  // namespace
}  // namespace tf::host::ui
