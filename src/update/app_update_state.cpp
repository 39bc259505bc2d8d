#include "platform/fs.h"
#include "update/update.h"
#include "version.h"

namespace nodeharbor {

OrderedJson toJson(const AppUpdateState& s) {
  OrderedJson j = OrderedJson::object();
  j["phase"] = s.phase;
  j["latest"] = s.latest;
  j["available"] = s.available;
  j["message"] = s.message;
  j["size"] = s.size;
  return j;
}

bool fromJson(const Json& j, AppUpdateState& s) {
  if (!j.is_object()) return false;
  // Members of the wrong type stop the reading; what was read stays.
  auto text = [&](const char* k, std::string& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("phase", s.phase) || !text("latest", s.latest)) return false;
  if (auto it = j.find("available"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return false;
    s.available = it->get<bool>();
  }
  if (!text("message", s.message)) return false;
  if (auto it = j.find("size"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return false;
    s.size = it->get<int64_t>();
  }
  return true;
}

AppUpdateState loadAppUpdate(const std::string& dataDir) {
  const std::string path = joinPath(dataDir, "app-update.json");
  AppUpdateState s;
  if (auto text = readFile(path)) {
    if (auto j = parseJSON(*text)) (void)fromJson(*j, s);
  }
  if (s.phase.empty()) s.phase = "idle";
  if (s.phase == "restarting" && s.latest == kVersion) {
    s = AppUpdateState{"current", kVersion, false, "在线更新完成，节点已恢复", 0};
    (void)writeJSON(path, toJson(s));
  } else if (s.phase == "downloading" || s.phase == "validating" || s.phase == "checking") {
    s.phase = "error";
    s.message = "上次更新已中断，可以重新检查并更新";
  }
  return s;
}

}  // namespace nodeharbor
