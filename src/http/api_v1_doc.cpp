// The OpenAPI 3.0.3 document of the AI API. It lists the operations on its
// own, so that a test can hold it against the handler's tables.
#include <initializer_list>
#include <string>

#include "http/api_v1.h"
#include "version.h"

namespace nodeharbor {

namespace {

// Builds the OpenAPI document as a new JSON value on each call. openAPI fills one paths object,
// keyed by path and then by lower-case method, using operation for reads and the delete, and
// postOperation where a request body is described from Property entries. Nothing is read from the
// handler, so a route added to or removed from the tables in api_v1.cpp needs the same edit here,
// with the path spelled as apiV1Operations gives it.
struct Property {
  const char* name;
  Json schema;
  bool required = false;
};

Json text() { return Json{{"type", "string"}}; }
// Produces a string schema with an enum list, not the OpenAPI keyword oneOf.
Json oneOf(std::initializer_list<const char*> values) {
  Json e = Json::array();
  for (const char* v : values) e.push_back(v);
  return Json{{"type", "string"}, {"enum", e}};
}

Json sharedResponses() {
  return Json{{"200", {{"description", "JSON result; nodes contain no credentials"}}},
              {"400", {{"description", "Invalid request or operation failed; JSON error"}}},
              {"401", {{"description", "Remote credentials required"}}},
              {"403", {{"description", "Cross-site request rejected"}}},
              {"404", {{"description", "Not found"}}}};
}

// Sharing returns credentials, so the common 200 text, which promises none, would be wrong here.
// There is no 404 entry; a missing node falls under the 400 text.
Json shareResponses() {
  Json schema = {{"type", "object"},
                 {"properties", {{"name", text()}, {"protocol", text()}, {"url", text()}}}};
  Json shared = sharedResponses();
  return Json{{"200",
               {{"description", "Node share link containing credentials"},
                {"content", {{"application/json", {{"schema", schema}}}}}}},
              {"400", {{"description", "Node missing or connection options cannot be preserved"}}},
              {"401", shared["401"]},
              {"403", shared["403"]}};
}

Json operation(const std::string& path, const char* summary) {
  // The security entries are alternatives and the empty object stands for no credentials, so basic
  // authentication is optional in the schema. The name basicAuth must match the scheme declared in
  // openAPI.
  Json op = {{"summary", summary},
             {"responses", sharedResponses()},
             {"security", Json::array({Json::object(), Json{{"basicAuth", Json::array()}}})}};
  // OpenAPI wants a declared path parameter for {id} in the key, and none on paths without it.
  if (path.find("{id}") != std::string::npos)
    op["parameters"] =
        Json::array({{{"name", "id"}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}}});
  return op;
}

Json postOperation(const std::string& path, const char* summary, std::initializer_list<Property> props = {}) {
  Json op = operation(path, summary);
  Json schema = {{"type", "object"}, {"properties", Json::object()}};
  Json required = Json::array();
  for (const auto& p : props) {
    schema["properties"][p.name] = p.schema;
    if (p.required) required.push_back(p.name);
  }
  // OpenAPI 3.0 forbids an empty required list, so the key is left out then. The body is required
  // once one property is: import needs text and therefore a body, while stop-all can be posted
  // without one.
  if (!required.empty()) schema["required"] = required;
  op["requestBody"] = {{"required", !required.empty()},
                       {"content", {{"application/json", {{"schema", schema}}}}}};
  return op;
}

}  // namespace

Json openAPI() {
  Json paths = Json::object();
  for (const char* p : {"/status", "/nodes", "/traffic", "/subscriptions", "/nodes/{id}"})
    paths[p]["get"] = operation(p, ("Read " + std::string(p + 1)).c_str());
  for (const char* action : {"start", "stop", "reassign", "test", "system-proxy", "pac-proxy"}) {
    const std::string path = std::string("/nodes/{id}/") + action;
    const std::string summary =
        std::string(action) + " node (system-proxy/pac-proxy change Windows settings)";
    paths[path]["post"] = postOperation(path, summary.c_str());
  }
  paths["/nodes/{id}/route"]["post"] =
      postOperation("/nodes/{id}/route", "Change route",
                    {{"route", oneOf({"inherit", "proxy", "bypass-cn", "blacklist"}), true}});
  paths["/updates/check"]["post"] = postOperation("/updates/check", "Check for an application update");
  paths["/updates/apply"]["post"] =
      postOperation("/updates/apply", "Download, verify and restart application; preserves user data");
  paths["/routing"]["post"] =
      postOperation("/routing", "Set global routing; explicit node overrides are preserved",
                    {{"mode", oneOf({"bypass-cn", "blacklist", "proxy"}), true}});
  paths["/nodes/{id}/rename"]["post"] = postOperation(
      "/nodes/{id}/rename", "Rename node without restarting; preserve custom name on subscription refresh",
      {{"name", {{"type", "string"}, {"minLength", 1}, {"maxLength", 128}}, true}});
  Json share = postOperation("/nodes/{id}/share",
                             "Export node share URL including credentials; only on explicit request");
  share["responses"] = shareResponses();
  paths["/nodes/{id}/share"]["post"] = share;
  // Joins the get already stored under this path key. Using operation leaves out a request body.
  paths["/nodes/{id}"]["delete"] = operation("/nodes/{id}", "Delete node");
  paths["/nodes/import"]["post"] =
      postOperation("/nodes/import", "Import share links; deploy uses the global default unless overridden",
                    {{"text", text(), true}, {"deploy", {{"type", "boolean"}}}});
  paths["/stop-all"]["post"] = postOperation("/stop-all", "Stop all nodes");
  // The handler copies nodeId to the panel's id. When it is left out the handler sends null, which
  // decodes to an empty id.
  paths["/system-proxy"]["post"] =
      postOperation("/system-proxy", "Set Windows proxy mode; default unchanged",
                    {{"mode", oneOf({"unchanged", "clear", "auto", "pac"}), true}, {"nodeId", text()}});
  paths["/system-proxy/restore"]["post"] =
      postOperation("/system-proxy/restore", "Restore owned Windows proxy");
  paths["/subscriptions"]["post"] =
      postOperation("/subscriptions", "Add a subscription", {{"name", text()}, {"url", text(), true}});
  paths["/subscriptions/{id}/refresh"]["post"] =
      postOperation("/subscriptions/{id}/refresh", "Refresh subscription");
  paths["/openapi.json"]["get"] = operation("/openapi.json", "OpenAPI schema");
  paths["/guide"]["get"] = operation("/guide", "Usage guide (text/markdown)");

  // Path keys are relative to the server entry: "/stop-all" means /api/v1/stop-all.
  return Json{
      {"openapi", "3.0.3"},
      {"info",
       {{"title", "nodeharbor AI API"}, {"version", kVersion}, {"description", std::string(apiV1Guide())}}},
      {"servers", Json::array({{{"url", "/api/v1"}}})},
      {"components",
       {{"securitySchemes",
         {{"basicAuth",
           {{"type", "http"},
            {"scheme", "basic"},
            {"description",
             "Required on the remote HTTP/HTTPS listener; loopback local listener needs no "
             "credentials."}}}}}}},
      {"paths", paths}};
}

}  // namespace nodeharbor
