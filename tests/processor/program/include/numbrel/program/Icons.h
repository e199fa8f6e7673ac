// The processor stress test's pictures, drawn at run time: the program icon and the six frames
// of a worker's animation.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace numbrel::program {

inline constexpr int kIconSize = 32;

// Frame 0 to 5: a spoke turning in six steps.
QPixmap AnimationFrame(int frame);
QIcon ProgramIcon();

}  // namespace numbrel::program
