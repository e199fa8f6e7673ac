// A tree whose items carry their own colour and font, and whose link items (an item whose first
// child's text, or whose first child's first child's text, begins with "LINK") become
// underlined hot spots with a hand cursor while the mouse is over them. A line longer than the
// tree is wide wraps onto the lines it needs.
#pragma once

#include <QColor>
#include <QFont>
#include <QHash>
#include <QTreeWidget>

#include <optional>

namespace gui::controls {

class CCTreeCtrlEx : public QTreeWidget {
  Q_OBJECT

 public:
  struct Color_Font {
    std::optional<QColor> color;  // none: the window text colour
    std::optional<QFont> font;    // none: the control's font
  };

  explicit CCTreeCtrlEx(QWidget* parent = nullptr);
  ~CCTreeCtrlEx() override;

  // A new entry gets the window text colour; an existing one keeps its colour.
  Color_Font SetItemFont(QTreeWidgetItem* item, const QFont& font);
  void SetItemColor(QTreeWidgetItem* item, QColor color);
  void SetItemBold(QTreeWidgetItem* item, bool bold);
  const Color_Font* ItemData(QTreeWidgetItem* item) const;

  static bool IsLinkItem(const QTreeWidgetItem* item);
  // Hot-tracks `item` when it is a link item.
  void CheckLinkItem(QTreeWidgetItem* item);
  // The text of the first child of the first child of the hot item; empty when none is hot.
  QString GetHotLinkText() const;

  QTreeWidgetItem* HotItem() const { return m_bHot ? m_hHotItem : nullptr; }
  // Whether the item's line cannot show its whole text even wrapped (a word wider than the
  // tree); the mouse resting on such a line shows the whole text in a tip.
  bool IsTextCut(QTreeWidgetItem* item) const;
  bool IsUnderlined() const { return m_bUnderlined; }

 protected:
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  bool viewportEvent(QEvent* event) override;

 private:
  void Underline(bool on);
  void Apply(QTreeWidgetItem* item);
  void Forget(QTreeWidgetItem* item);
  void ForgetAll();

  bool m_bUnderlined = false;
  bool m_bHot = false;
  QTreeWidgetItem* m_hHotItem = nullptr;
  QHash<QTreeWidgetItem*, Color_Font> m_mapItems;
  QHash<QTreeWidgetItem*, bool> m_bold;
};

}  // namespace gui::controls
