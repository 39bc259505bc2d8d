// The panel's settings form module, written once from the settings table.
#include <string>

#include "http/web_files.h"
#include "settings/schema.h"

namespace nodeharbor::web {

std::string_view settingsFormModule() {
  static const std::string text = [] {
    std::string out =
        "// Written by the program from its settings table: the members a settings\n"
        "// change may carry, in the order of the settings file, each with its kind\n"
        "// and the bounds the program checks.\n"
        "export const settingsForm = [\n";
    for (const auto& f : kSettingsFields) {
      if (!f.patch) continue;
      out += "  { name: '" + std::string(f.name) + "', kind: '";
      switch (f.kind()) {
        case SettingsField::Number:
          out += "number'";
          if (f.check.kind == Check::Range)
            out += ", min: " + std::to_string(f.check.min) + ", max: " + std::to_string(f.check.max);
          break;
        case SettingsField::Flag:
          out += "switch'";
          break;
        default:
          out += "text'";
          break;
      }
      out += " },\n";
    }
    out += "];\n";
    return out;
  }();
  return text;
}

}  // namespace nodeharbor::web
