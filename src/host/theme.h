#pragma once

// The host window's colours, the level and finding colours and marks, and
// its fonts, including the heading font shipped beside the host, registered
// for this process only.

#include <array>
#include <filesystem>
#include <string_view>
#include <utility>

#include "host/firewall.h"

namespace tf::host::theme {

inline constexpr std::string_view BG = "#16180f";
inline constexpr std::string_view PANEL = "#20231a";
inline constexpr std::string_view PANEL_ALT = "#2a2e22";
inline constexpr std::string_view BORDER = "#3b412f";
inline constexpr std::string_view OLIVE = "#5f7a2e";
inline constexpr std::string_view OLIVE_HOVER = "#6f8d37";
inline constexpr std::string_view OLIVE_BRIGHT = "#9db35a";
inline constexpr std::string_view KHAKI = "#e4dcc0";
inline constexpr std::string_view TEXT = "#d9d7cb";
inline constexpr std::string_view MUTED = "#9a9a86";
inline constexpr std::string_view FAINT = "#6d6f5f";
inline constexpr std::string_view DANGER = "#a3402c";
inline constexpr std::string_view DANGER_HOVER = "#b84b34";
inline constexpr std::string_view WARN = "#d9a032";
inline constexpr std::string_view OK = "#86b84f";
inline constexpr std::string_view INFO = "#7fa7c9";

// The console's colour per line level.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> LEVEL_COLOURS = {{
    {"DEBUG", FAINT},
    {"INFO", TEXT},
    {"OUTPUT", MUTED},
    {"WARNING", WARN},
    {"ERROR", "#e06a50"},
    {"CRITICAL", "#ff7b5c"},
    {"COMMAND", OLIVE_BRIGHT},
}};

// Colour and mark of each finding level.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> FINDING_COLOURS = {{
    {"ok", OK},
    {"warn", WARN},
    {"bad", "#e06a50"},
    {"info", MUTED},
}};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> FINDING_MARKS = {{
    {"ok", "\u2714"},
    {"warn", "\u26a0"},
    {"bad", "\u2716"},
    {"info", "\u2022"},
}};

inline constexpr std::string_view HEADING_FAMILY = "Barlow Condensed";

// The interface and monospaced font families of a system.
std::string_view body_family(HostSystem system = current_system());
std::string_view mono_family(HostSystem system = current_system());

// The colour of a level or finding level in one of the tables; empty when unknown.
std::string_view lookup(const std::array<std::pair<std::string_view, std::string_view>, 4>& table,
                        std::string_view level);
std::string_view level_colour(std::string_view level);

// Makes every ".ttf" file of `fonts_dir` available to this process only.
// False when there is none or anything fails; the window then keeps its
// fallback fonts.
bool register_fonts(const std::filesystem::path& fonts_dir);

}  // namespace tf::host::theme
