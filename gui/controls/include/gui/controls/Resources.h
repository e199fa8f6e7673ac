// Resource lookup of the control family: a resource is looked for first below the language
// bundle's root (when one is loaded) and then below the program's own root. Both roots are Qt
// resource paths such as ":/ostrel"; bitmaps are "bitmaps/<number>.png" and the string table is
// "strings.txt" (lines "<id>=<text>", "\n" and "\t" escaped) below a root.
#pragma once

#include <QPixmap>
#include <QString>

namespace gui::controls {

void SetOwnResourceRoot(const QString& root);
void SetLanguageResourceRoot(const QString& root);  // empty: no language bundle
QString OwnResourceRoot();
QString LanguageResourceRoot();

// The path of the first root that holds `relative`, or empty.
QString FindResource(const QString& relative);

// A bitmap by number or by name ("bitmaps/<name>.png"); a null pixmap when neither root has it.
QPixmap LoadBitmapResource(const QString& name);
QPixmap LoadBitmapResource(int id);

// A text of the string table: the language bundle's when it has a non-empty one, else the
// program's own; empty when neither has it.
QString LoadResourceText(unsigned id);

}  // namespace gui::controls
