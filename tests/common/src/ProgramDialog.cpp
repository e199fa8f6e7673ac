// The shared main dialog: start, modal loop, posted close.
#include "testprog/ProgramDialog.h"

namespace testprog {

// Runs a modal dialog that other threads can close or notify through posted events. Requests
// travel through a shared PostTarget to event(), which closes the dialog or offers the type to
// OnPosted. The type is registered once, on first use, and stays the same for the whole process.
QEvent::Type CloseRequestEventType() {
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

ProgramDialog::ProgramDialog(QWidget* parent)
    : QDialog(parent), m_pPostTarget(std::make_shared<PostTarget>(this)) {}

ProgramDialog::~ProgramDialog() {
  DetachPosts();
}

std::function<void()> ProgramDialog::CloseRequest() const {
  // The returned function shares ownership of the target, not of the dialog, so calling it after
  // the dialog is gone does nothing.
  std::shared_ptr<PostTarget> target = m_pPostTarget;
  return [target] { target->Post(CloseRequestEventType()); };
}

std::function<void()> ProgramDialog::PostRequest(int event_type) const {
  std::shared_ptr<PostTarget> target = m_pPostTarget;
  return [target, event_type] { target->Post(event_type); };
}

void ProgramDialog::Post(int event_type) {
  m_pPostTarget->Post(event_type);
}

void ProgramDialog::DetachPosts() {
  m_pPostTarget->Detach();
}

int ProgramDialog::RunModalAfter(const std::function<void()>& init) {
  init();
  // When init already ended the dialog through EndWith, the loop is skipped and the stored result
  // returned.
  if (m_bEndedBeforeLoop)
    return result();
  m_bInLoop = true;
  int code = exec();
  m_bInLoop = false;
  return code;
}

void ProgramDialog::EndWith(int result) {
  if (m_bInLoop) {
    done(result);
    return;
  }
  // Outside the loop there is no exec() for done() to end, so the result is stored for
  // RunModalAfter.
  setResult(result);
  m_bEndedBeforeLoop = true;
}

bool ProgramDialog::event(QEvent* event) {
  if (event->type() == CloseRequestEventType()) {
    close();
    return true;
  }
  if (OnPosted(event->type()))
    return true;
  return QDialog::event(event);
}

}  // namespace testprog
