/*
 * Puts the window's questions and messages on screen through Qt's modal boxes and file dialogs,
 * and turns the answers into types free of Qt. The message methods share one helper that blocks
 * until the box is closed and returns the button pressed. The path methods return no value when
 * nothing was chosen, so callers must test before using the result.
 */
#include "host/ui/dialogs.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QString>

#include "host/ui/widgets.h"

namespace tf::host::ui {

namespace {

// The fallback is the button that Enter presses. It has to be one of the given buttons to have an
// effect.
QMessageBox::StandardButton dialogs_box(QWidget* parent, QMessageBox::Icon icon, const std::string& text,
                                        QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton fallback) {
  QMessageBox box(icon, qstr(APP_TITLE), QString::fromStdString(text), buttons, parent);
  box.setDefaultButton(fallback);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

void QtDialogs::info(QWidget* parent, const std::string& text) {
  dialogs_box(parent, QMessageBox::Information, text, QMessageBox::Ok, QMessageBox::Ok);
}

void QtDialogs::warning(QWidget* parent, const std::string& text) {
  dialogs_box(parent, QMessageBox::Warning, text, QMessageBox::Ok, QMessageBox::Ok);
}

void QtDialogs::error(QWidget* parent, const std::string& text) {
  dialogs_box(parent, QMessageBox::Critical, text, QMessageBox::Ok, QMessageBox::Ok);
}

bool QtDialogs::ask_yes_no(QWidget* parent, const std::string& text, BoxIcon icon) {
  // An icon not named in the chain, which is just question, ends up as the question mark.
  const QMessageBox::Icon shown = icon == BoxIcon::warning ? QMessageBox::Warning
                                  : icon == BoxIcon::error ? QMessageBox::Critical
                                  : icon == BoxIcon::info  ? QMessageBox::Information
                                                           : QMessageBox::Question;
  // Only an explicit Yes gives true; dismissing the box counts as no.
  return dialogs_box(parent, shown, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) ==
         QMessageBox::Yes;
}

Answer QtDialogs::ask_yes_no_cancel(QWidget* parent, const std::string& text) {
  switch (dialogs_box(parent, QMessageBox::Question, text,
                      QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes)) {
    case QMessageBox::Yes:
      return Answer::yes;
    case QMessageBox::No:
      return Answer::no;
    // Covers the Cancel button and also Escape or closing the box, which Qt reports as Cancel.
    default:
      return Answer::cancel;
  }
}

std::optional<std::filesystem::path> QtDialogs::save_file(QWidget* parent, const std::string& caption,
                                                          const std::filesystem::path& suggested,
                                                          const std::string& filter) {
  const QString chosen =
      QFileDialog::getSaveFileName(parent, QString::fromStdString(caption),
                                   QString::fromStdString(suggested.string()), QString::fromStdString(filter));
  // Qt returns an empty string when the dialog is cancelled.
  if (chosen.isEmpty()) return std::nullopt;
  return std::filesystem::path(chosen.toStdString());
}

std::optional<std::filesystem::path> QtDialogs::choose_folder(QWidget* parent, const std::string& caption) {
  const QString chosen = QFileDialog::getExistingDirectory(parent, QString::fromStdString(caption));
  // As in save_file(), an empty string means that the operator cancelled.
  if (chosen.isEmpty()) return std::nullopt;
  return std::filesystem::path(chosen.toStdString());
}

}  // namespace tf::host::ui
