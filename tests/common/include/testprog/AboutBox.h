// The layout of a test program's about box: the program's icon at the top left, its lines of
// text beside it (each a label named after its control id, testprog::ControlName), an OK button
// below; the box keeps the size of its contents and is modal.
#pragma once

#include <QDialog>
#include <QPixmap>

#include <string>
#include <utility>
#include <vector>

namespace testprog {

using AboutLines = std::vector<std::pair<int, std::string>>;  // control id, text

void LayOutAboutBox(QDialog& box, const QPixmap& icon, const AboutLines& lines);

}  // namespace testprog
