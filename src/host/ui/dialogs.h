#pragma once

// Every message box and file dialog of the window goes through this
// interface, so tests can answer them. Every box is titled APP_TITLE.

#include <filesystem>
#include <optional>
#include <string>

class QWidget;

namespace tf::host::ui {

enum class BoxIcon { info, question, warning, error };
enum class Answer { yes, no, cancel };

class Dialogs {
 public:
  virtual ~Dialogs() = default;

  virtual void info(QWidget* parent, const std::string& text) = 0;
  virtual void warning(QWidget* parent, const std::string& text) = 0;
  virtual void error(QWidget* parent, const std::string& text) = 0;
  virtual bool ask_yes_no(QWidget* parent, const std::string& text, BoxIcon icon = BoxIcon::question) = 0;
  virtual Answer ask_yes_no_cancel(QWidget* parent, const std::string& text) = 0;
  // The chosen file, or none when the operator cancelled. `filter` is a
  // description and a pattern, "Text files (*.txt)".
  virtual std::optional<std::filesystem::path> save_file(QWidget* parent, const std::string& caption,
                                                         const std::filesystem::path& suggested,
                                                         const std::string& filter) = 0;
  // The chosen folder, or none when the operator cancelled.
  virtual std::optional<std::filesystem::path> choose_folder(QWidget* parent, const std::string& caption) = 0;
};

// The toolkit's own modal boxes and dialogs.
class QtDialogs final : public Dialogs {
 public:
  void info(QWidget* parent, const std::string& text) override;
  void warning(QWidget* parent, const std::string& text) override;
  void error(QWidget* parent, const std::string& text) override;
  bool ask_yes_no(QWidget* parent, const std::string& text, BoxIcon icon) override;
  Answer ask_yes_no_cancel(QWidget* parent, const std::string& text) override;
  std::optional<std::filesystem::path> save_file(QWidget* parent, const std::string& caption,
                                                 const std::filesystem::path& suggested,
                                                 const std::string& filter) override;
  std::optional<std::filesystem::path> choose_folder(QWidget* parent, const std::string& caption) override;
};

}  // namespace tf::host::ui
