/*
 * Lets the user edit three values of a run: the constructor fits them into the fields' ranges, the
 * two time buttons only change a field, and Values reads the fields back. Nothing is stored here,
 * so the caller has to take Values after exec() has returned Accepted.
 */
#include "rotavo/program/CSettings.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace rotavo::program {

CSettings::CSettings(const StartValues& values, QWidget* parent) : QDialog(parent) {
  setWindowTitle("Settings");
  m_pAllowedErrors = new QSpinBox(this);
  m_pAllowedErrors->setRange(0, kMaxAllowedErrors);
  // Limited before the cast, as a DWORD beyond the range of int would not survive it; 5000 becomes
  // 1000.
  m_pAllowedErrors->setValue(
      static_cast<int>(std::min<DWORD>(values.allowed_errors, kMaxAllowedErrors)));
  m_pExclude = new QLineEdit(QString::fromStdString(values.exclude.substr(0, kMaxExclude)), this);
  m_pExclude->setMaxLength(kMaxExclude);
  m_pTestTime = new QSpinBox(this);
  m_pTestTime->setRange(1, kMaxTestTime);
  // The same order of limit and cast: 0 comes out as 1 and 4000000000 as 1000000000.
  m_pTestTime->setValue(static_cast<int>(std::clamp<DWORD>(values.test_time, 1, kMaxTestTime)));

  auto* form = new QFormLayout;
  form->addRow("Allowed Errors", m_pAllowedErrors);
  form->addRow("Exclude Drives", m_pExclude);
  form->addRow("Test Time", m_pTestTime);
  auto* endless = new QPushButton("&Endless", this);
  auto* once = new QPushButton("&Once", this);
  connect(endless, &QPushButton::clicked, this, &CSettings::OnEndless);
  connect(once, &QPushButton::clicked, this, &CSettings::OnOnce);
  auto* times = new QHBoxLayout;
  times->addWidget(endless);
  times->addWidget(once);
  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton("Ok", QDialogButtonBox::AcceptRole);
  buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addLayout(times);
  layout->addWidget(buttons);
}

void CSettings::OnEndless() {
  m_pTestTime->setValue(kMaxTestTime);
}

void CSettings::OnOnce() {
  m_pTestTime->setValue(1);
}

// The fields' ranges keep both numbers from going negative, so the casts to DWORD lose nothing.
StartValues CSettings::Values() const {
  StartValues values;
  values.allowed_errors = static_cast<DWORD>(m_pAllowedErrors->value());
  values.exclude = m_pExclude->text().toStdString();
  values.test_time = static_cast<DWORD>(m_pTestTime->value());
  return values;
}

}  // namespace rotavo::program
