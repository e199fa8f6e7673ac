// wendrel_htmltopdf <input.html> <output.pdf>: the build's converter of the documents an
// installation carries. Exit code 0 when done, 1 with the reason on stderr.
#include <QGuiApplication>

#include <cstdio>
#include <cstdlib>

#include "docs/HtmlToPdf.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: wendrel_htmltopdf <input.html> <output.pdf>\n", stderr);
    return 1;
  }
  // A build machine has no display.
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication application(argc, argv);
  QString error;
  const int result = docs::ConvertHtmlToPdf(QString::fromLocal8Bit(argv[1]),
                                            QString::fromLocal8Bit(argv[2]), error);
  if (result != 0)
    std::fprintf(stderr, "wendrel_htmltopdf: %s\n", error.toLocal8Bit().constData());
  return result;
}
