// The Settings dialog: allowed errors (0 to 1000), the excluded drive letters (at most 15) and
// the test time (1 to 1,000,000,000 seconds), with "&Endless" and "&Once" for the two extremes.
#pragma once

#include <QDialog>

#include "rotavo/program/CRotavoController.h"

class QLineEdit;
class QSpinBox;

namespace rotavo::program {

class CSettings final : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kMaxAllowedErrors = 1000;
  static constexpr int kMaxTestTime = 1000000000;
  static constexpr int kMaxExclude = 15;

  explicit CSettings(const StartValues& values, QWidget* parent = nullptr);
  StartValues Values() const;

  QSpinBox* AllowedErrorsField() const { return m_pAllowedErrors; }
  QSpinBox* TestTimeField() const { return m_pTestTime; }
  QLineEdit* ExcludeField() const { return m_pExclude; }
  void OnEndless();
  void OnOnce();

 private:
  QSpinBox* m_pAllowedErrors;
  QLineEdit* m_pExclude;
  QSpinBox* m_pTestTime;
};

}  // namespace rotavo::program
