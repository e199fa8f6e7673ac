// The usage box: an information box whose option lines ("  option<tabs>: description") are set
// in two columns of their own, so that no option line wraps however wide its description is.
// The other lines stand above them as they are.
#pragma once

#include <QDialog>
#include <QString>

#include <vector>

class QLabel;

namespace ostrel {

class UsageBox : public QDialog {
 public:
  UsageBox(const QString& text, const QString& caption, QWidget* owner = nullptr);

  // The option and the description label of each option line, in order.
  struct OptionRow {
    QLabel* option;
    QLabel* description;
  };
  const std::vector<OptionRow>& OptionRows() const { return m_rows; }

 private:
  std::vector<OptionRow> m_rows;
};

}  // namespace ostrel
