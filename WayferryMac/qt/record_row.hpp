#pragma once
// One captured service record of the selected device: freshness dot, service title and freshness
// word, instance name, host name, port chip, tunnel candidates and capture age (worded against the
// model's clock). The device's texts (instance name, host name) come without their line breaks,
// tabs and direction marks, so each is one paragraph, which wraps within the row's width. Its
// context menu copies the instance name and, when there is one, the host name.
//
// A row is made once per record ID and then updated in place by showRecord(): only texts that changed
// are set, so a text selection, an open context menu or a tooltip of the row survives the panel's
// refreshes. The context menu opens as a popup (no nested event loop on the row's stack) and
// carries the row's own actions, whose texts follow the row's updates.

#include <functional>
#include <string>
#include <vector>

#include <QWidget>

#include "WayferryMac/model/record_display.hpp"
#include "kit/core/date.hpp"

class QAction;
class QLabel;
class QMenu;

namespace wayferry {

class StatusDot;
class ValueChip;
class WrappingLabel;

class RecordRowWidget : public QWidget {
public:
  using Copy = std::function<void(std::string)>;
  RecordRowWidget(const RecordDisplay& display, Date now, Copy copy, QWidget* parent = nullptr);

  // Shows `display` (a record of the same ID) at `now`, changing only what differs.
  void showRecord(const RecordDisplay& display, Date now);

  const std::string& recordID() const { return recordID_; }
  // The texts of the column, top to bottom (title line as "<title> <freshness>").
  const QStringList& lines() const { return lines_; }
  StatusDot* dot() const { return dot_; }
  QLabel* freshnessLabel() const { return freshness_; }
  WrappingLabel* instanceLabel() const { return instance_; }
  // The host name line (hidden without a host name).
  WrappingLabel* hostLabel() const { return host_; }
  // The port chip while it shows, or null.
  ValueChip* portChip() const;
  // The text lines of the column that are shown, top to bottom (title line first).
  std::vector<QWidget*> lineWidgets() const;
  // The context menu while it is open.
  QMenu* openMenu() const;

protected:
  void contextMenuEvent(QContextMenuEvent* event) override;

private:
  std::string recordID_;
  Copy copy_;
  StatusDot* dot_ = nullptr;
  QWidget* titleLine_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* freshness_ = nullptr;
  WrappingLabel* instance_ = nullptr;
  WrappingLabel* host_ = nullptr;
  ValueChip* port_ = nullptr;
  WrappingLabel* tunnel_ = nullptr;
  QLabel* captured_ = nullptr;
  std::vector<QAction*> menuActions_;
  QStringList lines_;
};

}  // namespace wayferry
