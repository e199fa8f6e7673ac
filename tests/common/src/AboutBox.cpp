// The about box's widgets.
#include "testprog/AboutBox.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "testprog/DialogPost.h"

namespace testprog {

// Builds a row with the icon beside a column of labels, and an OK button below it whose accepted
// signal ends the dialog through accept(). Each label gets its object name from its id, so it can
// be looked up by name later.
void LayOutAboutBox(QDialog& box, const QPixmap& icon, const AboutLines& lines) {
  auto* layout = new QVBoxLayout(&box);
  auto* top = new QHBoxLayout;
  auto* picture = new QLabel(&box);
  picture->setPixmap(icon);
  top->addWidget(picture, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  for (const auto& [id, text] : lines) {
    auto* label = new QLabel(QString::fromStdString(text), &box);
    label->setObjectName(ControlName(id));
    texts->addWidget(label);
  }
  top->addLayout(texts);
  layout->addLayout(top);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &box);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);
  layout->addWidget(buttons);
  // The dialog takes the layout's size hint and keeps it, so a longer text makes a wider box and
  // the user cannot resize it.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  box.setModal(true);
}

}  // namespace testprog
