// Draws the window icon, the window's mark on a transparent square:
//   tf_host_icon <output.png> [size]

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cstdlib>
#include <iostream>
#include <string>

#include "host/ui/widgets.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: tf_host_icon <output.png> [size]\n";
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const int size = argc > 2 ? std::atoi(argv[2]) : 256;
  if (size < 16 || size > 4096) {
    std::cerr << "the size must be 16 to 4096 pixels\n";
    return 2;
  }
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    // The mark is two units wide and 2.1 units high; keep a small margin.
    const double unit = size * 0.45;
    tf::host::ui::draw_logo(painter, (size - 2.0 * unit) / 2.0, (size - 2.1 * unit) / 2.0, unit);
  }
  if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::cerr << "cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
