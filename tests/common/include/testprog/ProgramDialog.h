// The main dialog of a test program on Qt Widgets, as the dialog programs share it: its start
// message and modal loop, an end that may come before the loop, and a close request that other
// threads (workers, pipe clients) post and that outlives the dialog. Programs derive their main
// dialog from it and handle their own posted events in OnPosted.
#pragma once

#include <QDialog>
#include <QEvent>

#include <functional>
#include <memory>

#include "testprog/DialogPost.h"

namespace testprog {

class ProgramDialog : public QDialog {
  Q_OBJECT

 public:
  explicit ProgramDialog(QWidget* parent = nullptr);
  ~ProgramDialog() override;

  // The close request other threads use (posts WM_CLOSE); dropped once the dialog is gone.
  std::function<void()> CloseRequest() const;
  // Posts a plain event of `event_type` to the dialog, from any thread.
  void Post(int event_type);
  // The same as a request that outlives the dialog (dropped once the dialog is gone).
  std::function<void()> PostRequest(int event_type) const;

 protected:
  // WM_INITDIALOG (`init`), then the modal loop unless `init` already ended the dialog; the
  // dialog's result.
  int RunModalAfter(const std::function<void()>& init);
  // Ends the dialog with `result`; before the modal loop the result is kept for it.
  void EndWith(int result);
  // Drops every later post; a derived dialog calls it first in its destructor.
  void DetachPosts();
  // A posted event of the program's own; true when it was handled.
  virtual bool OnPosted(QEvent::Type) { return false; }

  bool event(QEvent* event) override;

 private:
  std::shared_ptr<PostTarget> m_pPostTarget;
  bool m_bEndedBeforeLoop = false;
  bool m_bInLoop = false;
};

// The event type of the posted close request.
QEvent::Type CloseRequestEventType();

}  // namespace testprog
