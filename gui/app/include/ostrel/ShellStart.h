// The shell's open as the window starts it: never waiting for what it started, so the page
// answers at once; the desktop's opener says later, by its end, when it found nothing to open the
// target with.
#pragma once

#include <QObject>
#include <QString>
#include <QWidget>

#include <functional>

namespace ostrel {

// Starts the open of `file` and returns the shell's result (above 32: started). When the
// desktop's opener was started, `failed_later` runs from the event loop if the opener ends with a
// failure within its answer time; one still running then counts as opened. The watch ends with
// `context`.
int StartOpen(const QString& file, const QString& parameters, QObject* context,
              std::function<void()> failed_later);

// A warning box over `owner` (or none, once the page is gone), for a failed open.
std::function<void()> WarningOver(QWidget* owner, const QString& warning);

// StartOpen with a warning box over `owner` when the open fails, at once or when the opener
// answers; true when it started.
bool StartOpenOrWarn(const QString& file, const QString& parameters, QWidget* owner,
                     const QString& warning);

}  // namespace ostrel
