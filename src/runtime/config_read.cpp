// Conversions of configuration values and the generic reading of one key.

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/pyfmt.h"
#include "base/saturating.h"
#include "runtime/config_schema.h"
#include "runtime/config_validators.h"

namespace tf {

// Gives the name used in refusals, for example game.default_mode; warnings write the same key as
// [game] default_mode.
std::string ConfigKey::dotted() const {
  return fmt::format("{}.{}", section, key);
}

namespace {

// The value as it may be quoted in a refusal; secrets are never quoted.
std::string shown(const ConfigKey& key, const ConfigValue& value) {
  return key.secret ? std::string("the given value") : value.describe();
}

// Accepts surrounding space, one optional sign and decimal digits, so " +12 " gives 12. "1.5",
// "0x10", "1_000" and "" give nullopt, which the callers turn into a refusal.
std::optional<std::int64_t> parse_decimal_integer(std::string_view text) {
  const std::string trimmed = trim_ascii_space(text);
  std::string_view digits = trimmed;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // The empty test is needed because all_of is true for no characters, so a lone "-" would
  // otherwise read as 0.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (const char c : digits) {
    const int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. The largest value is
    // 9223372036854775807: with 922337203685477580 gathered, a next digit 7 still fits, while 8
    // lowers the limit to 922337203685477579 and is refused. The sign is applied afterwards, so
    // the lowest text accepted is -9223372036854775807.
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

std::optional<double> parse_decimal_number(std::string_view text) {
  const std::string trimmed = trim_ascii_space(text);
  if (trimmed.empty()) return std::nullopt;
  // Only plain decimal forms: no hex floats, no words.
  const bool plain = std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
  });
  // The character filter alone would let "e" or "+." through, so at least one digit is required.
  if (!plain || trimmed.find_first_of("0123456789") == std::string::npos) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(trimmed.c_str(), &end);
  // strtod stops at the first character it cannot use, so the whole text must have been consumed:
  // "1.2.3" ends after 1.2 and is refused. "1e999" passes as infinity and is caught by the finite
  // check in config_number().
  if (end != trimmed.c_str() + trimmed.size()) return std::nullopt;
  return value;
}

// Being noreturn lets config_integer() end on this call without a return value.
[[noreturn]] void refuse_integer(const ConfigKey& key, const ConfigValue& value) {
  throw ConfigError(fmt::format("{} must be an integer, not {}", key.dotted(), shown(key, value)));
}

[[noreturn]] void refuse_number(const ConfigKey& key, const ConfigValue& value) {
  throw ConfigError(fmt::format("{} must be a number, not {}", key.dotted(), shown(key, value)));
}

// A sentence supplied by the key replaces the generated one entirely, so the limits passed in then
// go unused.
std::string range_sentence(const ConfigKey& key, double low, double high) {
  if (!key.range_sentence.empty()) return std::string(key.range_sentence);
  return fmt::format("{} must be between {} and {}", key.dotted(), config_bound_text(low),
                     config_bound_text(high));
}

void warn_held(const ConfigKey& key, const ConfigValue& value, double number, double bound, bool above,
               ConfigLoad& load) {
  load.module_log->warning("[{}] {} {} is {} the {} the server can use; using {}", key.section, key.key,
                           config_number_text(value, number), above ? "above" : "below",
                           above ? "most" : "least", config_bound_text(bound));
}

// The bounds of a key in a field of the type limited by `type_low` and
// `type_high`: the range it promises where it has one, else where its
// reader stops, else the type.
struct Bounds {
  double low;
  double high;
  // A promised side is one where the key declares min or max. Bringing a value to a promised bound
  // is silent; bringing it to a hold bound or a type limit calls warn_held().
  bool low_promised;
  bool high_promised;
};

// On each side the declared bound beats the hold bound, and either is cut to the field's type. A
// max of 5e9 on an int field gives 2147483647 and still counts as promised.
Bounds key_bounds(const ConfigKey& key, double type_low, double type_high) {
  Bounds out{type_low, type_high, false, false};
  if (key.min) {
    out.low = std::max(*key.min, type_low);
    out.low_promised = true;
  } else if (key.hold_min) {
    out.low = std::max(*key.hold_min, type_low);
  }
  if (key.max) {
    out.high = std::min(*key.max, type_high);
    out.high_promised = true;
  } else if (key.hold_max) {
    out.high = std::min(*key.hold_max, type_high);
  }
  return out;
}

// Tests whether a bound is present, not its value, so a bound of 0 counts.
bool any_bound(const ConfigKey& key) {
  return key.min || key.max || key.hold_min || key.hold_max;
}

// Applies the key's range to a converted number; `type_low`/`type_high` are
// the limits of the field it lands in. A key with no bound at all is held
// to its type by refusal.
double apply_range(const ConfigKey& key, const ConfigValue& value, double number, double type_low,
                   double type_high, ConfigLoad& load) {
  const Bounds bounds = key_bounds(key, type_low, type_high);
  if (number >= bounds.low && number <= bounds.high) return number;
  // Past this point the value is outside the range and will be moved. Take min 1, no max and
  // hold_max 100, in a mode other than refuse: 0 becomes 1 without a word, while 500 becomes 100
  // with a warning.
  if (key.range_mode == RangeMode::refuse || !any_bound(key))
    throw ConfigError(range_sentence(key, bounds.low, bounds.high));
  const bool above = number > bounds.high;
  const double bound = above ? bounds.high : bounds.low;
  if (!(above ? bounds.high_promised : bounds.low_promised))
    warn_held(key, value, number, bound, above, load);
  return bound;
}

// Compares as 64-bit integers and not through apply_range(), because a double cannot hold each
// integer beyond 2^53 exactly.
template <class Int>
Int integer_field(const ConfigKey& key, const ConfigValue& value, ConfigLoad& load) {
  // The limits are computed in std::int64_t, so a type with a wider or unsigned range would not
  // fit; the unsigned field is therefore read through the signed 64-bit form.
  static_assert(sizeof(Int) <= sizeof(std::int64_t) && std::numeric_limits<Int>::is_signed);
  const std::int64_t n = config_integer(key, value);
  // Declared bounds are small, so they convert exactly; the field's own
  // limits keep a large value from wrapping into another one.
  const Bounds bounds = key_bounds(key, static_cast<double>(std::numeric_limits<Int>::min()),
                                   static_cast<double>(std::numeric_limits<Int>::max()));
  const auto lo =
      std::max<std::int64_t>(std::numeric_limits<Int>::min(), static_cast<std::int64_t>(bounds.low));
  // The largest std::int64_t rounds up to 2^63 as a double, which a plain cast back could not
  // represent, hence the saturating one. The low end, -2^63, is exact and needs no such care.
  const auto hi =
      std::min<std::int64_t>(std::numeric_limits<Int>::max(), saturating_cast<std::int64_t>(bounds.high));
  if (n >= lo && n <= hi) return static_cast<Int>(n);
  if (key.range_mode == RangeMode::refuse || !any_bound(key)) {
    throw ConfigError(range_sentence(key, static_cast<double>(lo), static_cast<double>(hi)));
  }
  const bool above = n > hi;
  if (!(above ? bounds.high_promised : bounds.low_promised))
    warn_held(key, value, static_cast<double>(n), static_cast<double>(above ? hi : lo), above, load);
  return static_cast<Int>(above ? hi : lo);
}

// One item that is not text refuses the whole list; numbers are not turned into text. An empty
// array gives an empty list.
std::vector<std::string> text_list(const ConfigKey& key, const ConfigValue& value) {
  if (!value.is_array()) throw ConfigError(fmt::format("{} must be an array of strings", key.dotted()));
  std::vector<std::string> out;
  for (const ConfigValue& item : value.items()) {
    if (!item.is_text()) throw ConfigError(fmt::format("{} must be an array of strings", key.dotted()));
    out.push_back(item.as_text());
  }
  return out;
}

// Needs exactly three items, each an integer, a finite float or decimal text. Every failure gives
// the same sentence, which does not quote the value.
Rgb rgb_value(const ConfigKey& key, const ConfigValue& value) {
  const std::string sentence = fmt::format("{} must be three bytes", key.dotted());
  if (!value.is_array() || value.size() != 3) throw ConfigError(sentence);
  Rgb out{};
  for (size_t i = 0; i < 3; ++i) {
    const ConfigValue& item = value.items()[i];
    std::optional<std::int64_t> n;
    if (item.is_integer()) {
      n = item.as_integer();
    } else if (item.is_floating() && std::isfinite(item.as_floating())) {
      // The clamp keeps the cast defined for huge floats: 1e20 becomes 1e9 and then fails the byte
      // test. Truncation comes first, so 255.9 is taken as 255.
      n = static_cast<std::int64_t>(std::clamp(std::trunc(item.as_floating()), -1e9, 1e9));
    } else if (item.is_text()) {
      n = parse_decimal_integer(item.as_text());
    }
    if (!n || *n < 0 || *n > 255) throw ConfigError(sentence);
    out[i] = static_cast<int>(*n);
  }
  return out;
}

}  // namespace

// Whole numbers print without a fraction, so 10.0 shows as 10 and 0.5 stays 0.5. The size limit
// keeps the cast within range, and NaN fails the first test and goes to py_float_repr().
std::string config_bound_text(double value) {
  if (value == std::floor(value) && std::fabs(value) < 1e15)
    return fmt::format("{}", static_cast<long long>(value));
  return py_float_repr(value);
}

// A TOML number is shown by its own description; one that was written as text is shown from its
// parsed value, so the raw text is not repeated in a warning.
std::string config_number_text(const ConfigValue& value, double number) {
  return value.is_number() ? value.describe() : config_bound_text(number);
}

bool config_switch(const ConfigKey& key, const ConfigValue& value) {
  // A text such as "false" is not a switch: taking its truth would turn it on.
  if (!value.is_boolean()) throw ConfigError(fmt::format("{} must be true or false", key.dotted()));
  return value.as_boolean();
}

std::int64_t config_integer(const ConfigKey& key, const ConfigValue& value) {
  if (value.is_integer()) return value.as_integer();
  if (value.is_floating()) {
    const double f = value.as_floating();
    // 9.2e18 lies just under 2^63, so what passes can be cast. A float loses its fraction toward
    // zero, 7.9 to 7 and -7.9 to -7, whereas the text "7.9" is refused by the digit parser.
    if (!std::isfinite(f) || std::fabs(f) >= 9.2e18) refuse_integer(key, value);
    return static_cast<std::int64_t>(std::trunc(f));
  }
  if (value.is_text()) {
    if (const std::optional<std::int64_t> n = parse_decimal_integer(value.as_text())) return *n;
  }
  refuse_integer(key, value);
}

double config_number(const ConfigKey& key, const ConfigValue& value) {
  std::optional<double> n;
  if (value.is_number()) {
    n = value.as_number();
  } else if (value.is_text()) {
    n = parse_decimal_number(value.as_text());
  }
  if (!n) refuse_number(key, value);
  // Checked after both conversions, so it covers inf and nan written in TOML as well as text that
  // overflowed. It also spares apply_range() from NaN, which would fail both of its comparisons.
  if (!std::isfinite(*n)) {
    throw ConfigError(fmt::format("{} must be a finite number, not {}", key.dotted(), shown(key, value)));
  }
  return *n;
}

// Lists and tables have no single text and give nullopt. Booleans come out capitalised, as True or
// False.
std::optional<std::string> config_scalar_text(const ConfigValue& value) {
  switch (value.type()) {
    case ConfigValue::Type::text:
      return value.as_text();
    case ConfigValue::Type::integer:
      return fmt::format("{}", value.as_integer());
    case ConfigValue::Type::floating:
      return py_float_repr(value.as_floating());
    case ConfigValue::Type::boolean:
      return std::string(value.as_boolean() ? "True" : "False");
    case ConfigValue::Type::other:
      return value.describe();
    case ConfigValue::Type::array:
    case ConfigValue::Type::table:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string config_text(const ConfigKey& key, const ConfigValue& value) {
  std::optional<std::string> text;
  if (value.is_text()) {
    // Text is taken as it is; numbers and dates need text_from_scalar. A boolean is refused even
    // then, although config_scalar_text() could convert it.
    text = value.as_text();
  } else if (key.text_from_scalar && (value.is_number() || value.type() == ConfigValue::Type::other)) {
    text = config_scalar_text(value);
  }
  if (!text) throw ConfigError(fmt::format("{} must be a string", key.dotted()));
  // Cleaning happens here, before the reader compares with the choices, so " TDM " with trim and
  // lower set is compared as "tdm".
  if (key.trim) text = trim_ascii_space(*text);
  if (key.lower) text = ascii_lower(*text);
  return *text;
}

void read_config_key(const ConfigKey& key, const ConfigValue& value, ServerConfig& config, ConfigLoad& load) {
  // A handler replaces the generic path completely: conversion, range and choice checks below do
  // not run for its key.
  if (key.handler != nullptr) {
    key.handler(key, value, config, load);
    return;
  }
  constexpr double int_low = std::numeric_limits<int>::min();
  constexpr double int_high = std::numeric_limits<int>::max();
  // One overload per kind of field; std::visit picks by what key.field holds, and a new kind
  // without an overload does not compile. Each stores only after its conversion has succeeded, so
  // a refusal leaves the field unchanged.
  struct Reader {
    const ConfigKey& key;
    const ConfigValue& value;
    ServerConfig& config;
    ConfigLoad& load;

    // A key without a field or handler is known, so it raises no unknown-key warning, but its
    // value is not stored.
    void operator()(std::monostate) const {}
    void operator()(BindBool field) const { field(config) = config_switch(key, value); }
    void operator()(BindInt field) const { field(config) = integer_field<int>(key, value, load); }
    void operator()(BindInt64 field) const { field(config) = integer_field<std::int64_t>(key, value, load); }
    void operator()(BindUInt64 field) const {
      // TOML integers are signed 64-bit, so only the low end needs a bound.
      const std::int64_t n = integer_field<std::int64_t>(key, value, load);
      // A key without a lower bound lets negatives through integer_field(); cast directly they
      // would wrap to huge values, so -5 becomes 0.
      field(config) = static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
    }
    void operator()(BindLongLong field) const { field(config) = integer_field<long long>(key, value, load); }
    void operator()(BindDouble field) const {
      field(config) = apply_range(key, value, config_number(key, value), -std::numeric_limits<double>::max(),
                                  std::numeric_limits<double>::max(), load);
    }
    void operator()(BindText field) const {
      std::string text = config_text(key, value);
      if (!key.choices.empty() &&
          std::find(key.choices.begin(), key.choices.end(), std::string_view(text)) == key.choices.end()) {
        if (key.other_choice == OtherChoice::refuse) throw ConfigError(std::string(key.choice_sentence));
        // For a choice that is not refused, the field keeps what config already held, and no
        // warning is given here.
        return;
      }
      field(config) = std::move(text);
    }
    void operator()(BindRgb field) const { field(config) = rgb_value(key, value); }
    void operator()(BindTextList field) const { field(config) = text_list(key, value); }
    void operator()(BindIntList field) const {
      std::vector<int> out;
      if (!value.is_array()) throw ConfigError(fmt::format("{} must be an array of integers", key.dotted()));
      for (const ConfigValue& item : value.items()) {
        // Stricter than a single integer field: floats and numeric text are refused as items.
        if (!item.is_integer())
          throw ConfigError(fmt::format("{} must be an array of integers", key.dotted()));
        // The range is applied item by item, so each may be moved or refused by itself. A double
        // holds each int exactly, and the type limits passed in make the final cast fit.
        out.push_back(static_cast<int>(
            apply_range(key, item, static_cast<double>(item.as_integer()), int_low, int_high, load)));
      }
      field(config) = std::move(out);
    }
  };
  std::visit(Reader{key, value, config, load}, key.field);
}

}  // namespace tf
