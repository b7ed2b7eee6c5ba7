#pragma once
// One captured service record of the selected device: freshness dot, service title and freshness
// word, instance name, host name, port chip, tunnel candidates and capture age (worded against the
// model's clock). Its context menu copies the instance name and, when there is one, the host name.

#include <functional>
#include <string>

#include <QWidget>

#include "WayferryMac/model/record_display.hpp"
#include "kit/core/date.hpp"

class QLabel;

namespace wayferry {

class StatusDot;
class ValueChip;

class RecordRowWidget : public QWidget {
public:
  using Copy = std::function<void(std::string)>;
  RecordRowWidget(const RecordDisplay& display, Date now, Copy copy, QWidget* parent = nullptr);

  const std::string& recordID() const { return recordID_; }
  // The texts of the column, top to bottom (title line as "<title> <freshness>").
  const QStringList& lines() const { return lines_; }
  StatusDot* dot() const { return dot_; }
  QLabel* freshnessLabel() const { return freshness_; }
  ValueChip* portChip() const { return chip_; }

private:
  std::string recordID_;
  StatusDot* dot_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* freshness_ = nullptr;
  ValueChip* chip_ = nullptr;
  QStringList lines_;
};

}  // namespace wayferry
