/*
 * lpr-webd over real HTTP: strict and lenient writes, documents sent back, masked passwords,
 * failed logins and permissions; and the settings table against docs/openapi.yaml.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>

#include "e2e_support.h"
#include "json_tree.h"
#include "settings_table.h"

namespace e2e {
namespace {

using tools::CJsonPtr;
using tools::print_compact;

const std::string kAdvanced = "/api/v1/get_lpr_advanced", kCount = "/api/v1/get_vehicle_count";

CJsonPtr parse(const std::string& text) {
    return CJsonPtr(cJSON_Parse(text.c_str()));
}

const cJSON* item_of(const cJSON* object, const char* key) {
    return cJSON_GetObjectItemCaseSensitive(object, key);
}

std::string text_of(const cJSON* object, const char* key) {
    const cJSON* item = item_of(object, key);
    return cJSON_IsString(item) ? item->valuestring : cJSON_IsNull(item) ? "null" : "(absent)";
}

/* doc with the member at path ("httpList[0].url", "snapshotResInfo.width") set to the JSON
 * value, printed as the library prints. */
std::string with_member(const std::string& doc, const std::string& path, const std::string& value) {
    CJsonPtr root = parse(doc);
    cJSON* object = root.get();
    std::string rest = path;
    for (size_t dot; (dot = rest.find('.')) != std::string::npos; rest.erase(0, dot + 1)) {
        const size_t open = rest.find('[');
        object =
            cJSON_GetObjectItemCaseSensitive(object, rest.substr(0, std::min(open, dot)).c_str());
        if (open < dot) {
            object = cJSON_GetArrayItem(object, std::stoi(rest.substr(open + 1)));
        }
    }
    CJsonPtr item(cJSON_Parse(value.c_str()));
    if (cJSON_ReplaceItemInObjectCaseSensitive(object, rest.c_str(), item.get())) {
        item.release();  // the document owns it now
    }
    return root ? print_compact(root.get()) : "(not JSON: " + doc + ")";
}

HttpReply call(const Camera& cam, const Credentials* who, const std::string& path,
               const std::string* body = nullptr, const std::vector<std::string>& headers = {}) {
    HttpClient client;
    if (who != nullptr) {
        client.set_credentials(who->user, who->password);
    }
    return client.request(body != nullptr ? "POST" : "GET", cam.url(path), body, headers);
}

std::string read(const Camera& cam, const std::string& path, const Credentials& who = kAdmin) {
    HttpReply reply = call(cam, &who, path);
    EXPECT_EQ(reply.status, 200);
    return reply.body;
}

/* "status msg / member: reason" of a write's reply and its first error; "allowed" in place
 * of "reason" for the library's own refusals (lenient). */
std::string outcome(const HttpReply& reply, bool lenient, std::string* hint) {
    CJsonPtr body = parse(reply.body);
    const cJSON* first = cJSON_GetArrayItem(item_of(body.get(), "errors"), 0);
    *hint = text_of(first, "hint");
    const std::string out = std::to_string(reply.status) + " " + text_of(body.get(), "msg");
    return first == nullptr ? out
                            : out + " / " + text_of(first, "member") + ": " +
                                  text_of(first, lenient ? "allowed" : "reason");
}

/* A reply that must be exactly want, with the status that its "code" names. */
void expect_reply(const HttpReply& reply, const std::string& want) {
    EXPECT_EQ(reply.status, std::stol(want.substr(8, 3))) << want;
    EXPECT_EQ(reply.body, want);
}

/* A write; what each mode answers: outcome(), or an exact reply ('{'), or nothing (strict
 * only); the members that the next read shows changed ("path=JSON;...") after the first
 * mode that answers 200; a part of the strict refusal's hint. */
struct Trap {
    bool count;  // set_vehicle_count, else set_lpr_advanced
    std::string body, strict, lenient = "", changes = "";
    const char* hint = "";
};

std::vector<Trap> traps() {
    std::string eacute;
    for (int i = 0; i < 60; ++i) {
        eacute += "\xC3\xA9";  // 120 bytes of é
    }
    const std::string ok = "200 OK",
                      bad = "400 Invalid parameter: ", json = "400 Invalid JSON / : ";
    const std::string osdSort =
        bad +
        "osdSort / osdSort: field codes 0-9 and a-k (lower case), at "
        "most 59 bytes, each at most once except 9 (line break); may be empty";
    return {
        {true, R"({"enable":true})", ok, ok, "enable=1"},
        {true, R"({"resetHour":"5"})", bad + "resetHour / resetHour: wrong type", ok},
        {true, R"({"resetHuor":4})", bad + "resetHuor / resetHuor: unknown member", ok, "",
         "did you mean \"resetHour\"?"},
        {true, R"({"resetHour":4} this is not json)", json + "trailing data", ok, "resetHour=4"},
        {true, R"({"httpList":[{"index":2,"url":"http://third/"}]})",
         bad + "httpList / httpList[0].index: wrong position", ok,
         R"(httpUrl="http://third/";httpList[0].url="http://third/")"},
        {false, R"({"osdPositionName":")" + eacute + R"("})",
         bad + "osdPositionName / osdPositionName: too long", ok,
         "osdPositionName=\"" + eacute.substr(0, 95) + "\""},
        {false, R"({"osdDeviceId":")" + std::string(96, 'd') + R"("})",
         bad + "osdDeviceId / osdDeviceId: too long", ok,
         "osdDeviceId=\"" + std::string(95, 'd') + "\""},
        {false, R"({"osdFontSize":-0.5})", bad + "osdFontSize / osdFontSize: not a whole number",
         ok, "osdFontSize=0"},
        {false, R"({"snapshotResInfo":{"width":1e20,"height":2056}})",
         bad + "snapshotResInfo / snapshotResInfo.width: out of range", ok,
         "snapshotResInfo.width=2147483647"},
        {false, R"({"osdSort":"00"})", bad + "osdSort / osdSort: bad form", osdSort, "",
         "code 0 appears twice"},
        {false, R"({"osdSort":"0l"})", bad + "osdSort / osdSort: bad form", osdSort, "",
         "\"l\" is not a field code"},
        {false, R"({"snapSort":"0A"})", bad + "snapSort / snapSort: bad form",
         bad + "snapSort / snapSort: 1 to 20 different field codes 0-8 and a-k (lower case); no 9",
         "", "field codes are lower case: write a, not A"},
        {true, R"({"resetHour":24})", bad + "resetHour / resetHour: out of range",
         bad + "resetHour / resetHour: integer 0 to 23 (hour)"},
        {true, R"({"httpList":[{},{"enable":2}]})",
         bad + "httpList.enable / httpList[1].enable: out of range",
         bad + "httpList.enable / httpList.enable: 0 (off) or 1 (on); false and true are taken as "
               "0 and 1"},
        {true, R"({"resetHour":4,"resetHour":5})", bad + "resetHour / resetHour: duplicate member",
         ok, "resetHour=4"},
        {true, "{\"userName\":\"\xE9t\xE9\"}", bad + "userName / userName: not UTF-8", ok,
         "userName=\"\xE9t\xE9\";httpList[0].user=\"\xE9t\xE9\""},
        {true, R"({"x":)" + std::string(40, '[') + std::string(40, ']') + "}",
         json + "nested too deeply", ok},
        {true, "[]", json + "not an object", ok},
        {false, R"({"osdFontColor":"1:2:3:4"})", bad + "osdFontColor / osdFontColor: bad form", ok,
         R"(osdFontColor="1:2:3")"},
        // Refusals in full: what was received, what is allowed, and how to fix it.
        {false, R"({"osdSort":)",
         R"j({"code":400,"msg":"Invalid JSON","errors":[{"member":"","reason":"syntax error",)j"
         R"j("received":"\"{\"osdSort\":\"","allowed":"one JSON object and nothing after )j"
         R"j(it","hint":"the body ends before the JSON is complete; check for a missing } or ]"}]})j"},
        {true, R"({"resetHuor":4,"resetHour":"5","enable":null})",
         R"j({"code":400,"msg":"Invalid parameter: enable","errors":[)j"
         R"j({"member":"enable","reason":"wrong type","received":"null",)j"
         R"j("allowed":"0 (off) or 1 (on); false and true are taken as 0 and 1",)j"
         R"j("hint":"leave the member out to keep the stored value, or send a whole number )j"
         R"j(from 0 to 1"},{"member":"resetHour","reason":"wrong type","received":"\"5\"",)j"
         R"j("allowed":"integer 0 to 23 (hour)","hint":"send the number without quotes: 5; )j"
         R"j(the settings library skips a number sent as a string"},)j"
         R"j({"member":"resetHuor","reason":"unknown member","received":"4",)j"
         R"j("allowed":"a member of this document","hint":"did you mean \"resetHour\"?"}]})j"},
        {false, R"({"osdSpaceList":[{"fileName":"Time","spaces":3}]})",
         R"j({"code":400,"msg":"Invalid parameter: osdSpaceList","errors":[)j"
         R"j({"member":"osdSpaceList[0].fileName","reason":"bad form","received":"\"Time\"",)j"
         R"j("allowed":"one of time, licensePlate, plateType, vehicleSpeed, direction, )j"
         R"j(detectionRegion, position, deviceName, deviceID, plateColor, vehicleType, )j"
         R"j(vehicleColor, eventType, redLightDuration, countryRegion, vehicleBrand, gps, )j"
         R"j(imageSource, plateConfidence, adrPlate","hint":"did you mean \"time\"?"}]})j"},
        {true, R"({"httpUrl":"http://a/","httpList":[{"url":"http://b/"}]})",
         R"j({"code":400,"msg":"Invalid parameter: httpUrl","errors":[)j"
         R"j({"member":"httpUrl","reason":"conflict","received":"\"http://a/\"",)j"
         R"j("allowed":"the same text as httpList[0].url, or only one of the two",)j"
         R"j("hint":"httpList[0].url sets the same field and is applied after \"httpUrl\", )j"
         R"j(which would be lost; send one of them"}]})j"},
    };
}

/* Documents read and sent back are stored unchanged; a viewer reads the stored passwords
 * as the placeholder (an empty one stays empty), and its document sent back keeps them. */
void check_documents_sent_back(const Camera& cam) {
    const std::string setup =
        R"({"enable":true,"cameraPort":8080,"userName":"cam","password":"top-secret",)"
        R"("httpList":[{"enable":1,"url":"http://a/"},{"enable":false,"password":"p\"1"}]})";
    ASSERT_EQ(call(cam, &kAdmin, "/api/v1/set_vehicle_count", &setup).status, 200);
    for (const std::string& doc : {kAdvanced, kCount}) {
        const std::string before = read(cam, doc);
        HttpReply back = call(cam, &kAdmin, "/api/v1/set_" + doc.substr(12), &before);
        EXPECT_EQ(back.status, 200) << doc << back.body;
        EXPECT_EQ(read(cam, doc), before);
    }
    const std::string clear = read(cam, kCount), masked = read(cam, kCount, kViewer);
    std::string expected = clear;
    for (const char* path : {"password", "httpList[0].password", "httpList[1].password"}) {
        expected = with_member(expected, path, R"("********")");
    }
    EXPECT_EQ(masked, expected);
    EXPECT_NE(masked.find(R"("index":2,"enable":0,"url":"","user":"","password":""})"),
              std::string::npos);
    EXPECT_EQ(call(cam, &kAdmin, "/api/v1/set_vehicle_count", &masked).status, 200);
    EXPECT_EQ(read(cam, kCount), clear);
    EXPECT_EQ(read(cam, kAdvanced, kViewer), read(cam, kAdvanced));
}

/* Failed logins and permissions say what is needed, and the access log names the user
 * tried, printable and cut to 32 characters. */
void check_logins(Camera& cam) {
    const std::string login =
        "log in with HTTP Digest, algorithm SHA-256, for example: curl --digest -u USER:PASSWORD "
        "URL";
    auto unauthorized = [&](const std::string& reason, const std::string& hint) {
        return R"({"code":401,"msg":"Authentication required","reason":")" + reason +
               R"(","scheme":"Digest","algorithm":"SHA-256","hint":")" + hint + R"("})";
    };
    const std::string wrong = unauthorized("wrong user name or password",
                                           "check the user name and the password; repeated "
                                           "failures block the client's address for a while. " +
                                               login);
    const Credentials badPassword = {"admin", "not-the-password"}, ghost = {"ghost", "whatever-1"},
                      longName = {"n-a-m-e-longer-than-thirty-two-characters", "whatever-2"};
    const struct {
        const Credentials* who;
        const char *header, *action;
        std::string reply;
    } cases[] = {
        {nullptr, "", "whoami", unauthorized("no credentials", login)},
        {nullptr, "Authorization: Basic YWRtaW46YWRtaW4tc2VjcmV0LTE=", "whoami",
         unauthorized("Basic authentication is not accepted",
                      "use HTTP Digest instead (curl: add --digest): " + login)},
        {&badPassword, "", "whoami", wrong},
        {&ghost, "", "whoami", wrong},
        {&longName, "", "whoami", wrong},
        {&kViewer, "", "set_vehicle_count",
         R"({"code":403,"msg":"Permission denied","required":"change","permissions":"view",)"
         R"("hint":"set_vehicle_count needs the permission change; user viewer has view. An )"
         R"(administrator grants it with: lpr-webd --users FILE --add-user viewer --perm view,change"})"},
        {&kNobody, "", "get_lpr_advanced",
         R"({"code":403,"msg":"Permission denied","required":"view","permissions":"none",)"
         R"("hint":"get_lpr_advanced needs the permission view; user nobody has none. An )"
         R"(administrator grants it with: lpr-webd --users FILE --add-user nobody --perm view"})"},
    };
    const std::string empty = "{}";
    for (const auto& c : cases) {
        HttpReply reply = call(cam, c.who, std::string("/api/v1/") + c.action,
                               c.action[0] == 's' ? &empty : nullptr,
                               std::vector<std::string>(*c.header != '\0' ? 1 : 0, c.header));
        expect_reply(reply, c.reply);
        if (reply.status == 401) {
            EXPECT_NE(reply.headers["www-authenticate"].find("algorithm=sha-256"),
                      std::string::npos);
        }
    }
    const std::string log = cam.webd()->log();
    for (const char* line :
         {R"(access: 127\.0\.0\.1 - GET /api/v1/whoami 401 211 \d+us\n)",
          R"(access: 127\.0\.0\.1 admin GET /api/v1/whoami 401 320 \d+us\n)",
          R"(access: 127\.0\.0\.1 ghost GET /api/v1/whoami 401 320 \d+us\n)",
          R"(access: 127\.0\.0\.1 n-a-m-e-longer-than-thirty-two-c GET /api/v1/whoami 401 )",
          R"(access: 127\.0\.0\.1 viewer POST /api/v1/set_vehicle_count 403 \d+ \d+us\n)"}) {
        EXPECT_TRUE(std::regex_search(log, std::regex(line))) << line << "\n" << log;
    }
}

/* One camera: the traps in strict mode with the other strict checks, then in lenient mode. */
TEST(Strict, WritesInBothModesDocumentsLoginsAndPermissions) {
    Camera cam;
    ASSERT_NO_FATAL_FAILURE(cam.write_users());
    ASSERT_NO_FATAL_FAILURE(cam.start_settingsd());  // a write's 200 needs it
    for (bool lenient : {false, true}) {
        ASSERT_NO_FATAL_FAILURE(
            cam.start_webd(lenient ? std::vector<std::string>{"--lenient"}
                                   : std::vector<std::string>{"--max-failed-logins", "0"}));
        for (const Trap& t : traps()) {
            const std::string& want = lenient ? t.lenient : t.strict;
            if (want.empty()) {
                continue;
            }
            SCOPED_TRACE((lenient ? "lenient: " : "strict: ") + t.body);
            const std::string& doc = t.count ? kCount : kAdvanced;
            std::string expected = read(cam, doc), hint;
            const bool first200 = want == "200 OK" && (!lenient || t.strict != "200 OK");
            std::istringstream changes(first200 ? t.changes : "");
            for (std::string c; std::getline(changes, c, ';');) {
                expected =
                    with_member(expected, c.substr(0, c.find('=')), c.substr(c.find('=') + 1));
            }
            HttpReply reply =
                call(cam, &kAdmin, doc.substr(0, 8) + "set_" + doc.substr(12), &t.body);
            if (want[0] == '{') {
                expect_reply(reply, want);
            } else {
                EXPECT_EQ(outcome(reply, lenient, &hint), want) << reply.body;
            }
            if (!lenient && *t.hint != '\0') {
                EXPECT_NE(hint.find(t.hint), std::string::npos) << reply.body;
            }
            EXPECT_EQ(read(cam, doc), expected);
        }
        if (!lenient) {
            ASSERT_NO_FATAL_FAILURE(check_documents_sent_back(cam));
            check_logins(cam);
        }
        EXPECT_EQ(cam.stop_webd(), 0);
    }
}

/* The schema named name in the OpenAPI document api. */
const cJSON* schema(const cJSON* api, const std::string& name) {
    return item_of(item_of(item_of(api, "components"), "schemas"), name.c_str());
}

/* A schema of api: node, or the one its "$ref" names. */
const cJSON* resolve(const cJSON* api, const cJSON* node) {
    const cJSON* ref = item_of(node, "$ref");
    return cJSON_IsString(ref) ? schema(api, ref->valuestring + strlen("#/components/schemas/"))
                               : node;
}

/* One member's rules in the same words, from a settings table row (api null) or from a
 * schema of the OpenAPI document api. */
std::string rules(const cJSON* api, const cJSON* n) {
    n = resolve(api, n);
    auto number = [&](const char* key) {
        const cJSON* v = item_of(n, key);
        return v != nullptr ? std::to_string(static_cast<long long>(v->valuedouble)) : "-";
    };
    const cJSON* oneOf = item_of(n, "oneOf");
    if (api != nullptr && oneOf != nullptr) {  // a switch: 0 or 1, or a boolean
        const std::string integer = rules(api, cJSON_GetArrayItem(oneOf, 0));
        const bool boolean = text_of(cJSON_GetArrayItem(oneOf, 1), "type") == "boolean";
        return boolean && integer.compare(0, 7, "integer") == 0 ? "switch" + integer.substr(7)
                                                                : "not a switch: " + integer;
    }
    const std::string type = text_of(n, "type");
    std::string out = api == nullptr && cJSON_IsTrue(item_of(n, "switch")) ? "switch" : type;
    if (type == "integer") {
        out += " " + number("minimum") + ".." + number("maximum");
    }
    if (type == "string") {
        const bool notEmpty =
            api ? item_of(n, "minLength") != nullptr : text_of(n, "form") == "notEmpty";
        const bool secret =
            api ? text_of(n, "format") == "password" : cJSON_IsTrue(item_of(n, "secret"));
        out += " maxBytes " + number(api ? "x-maxBytes" : "maxBytes") +
               (notEmpty ? " minLength 1" : "") + (secret ? " password" : "");
    }
    for (int i = 0; api != nullptr && i < cJSON_GetArraySize(item_of(n, "enum")); ++i) {
        const cJSON* meaning = cJSON_GetArrayItem(item_of(n, "x-enumDescriptions"), i);
        out += " [" + print_compact(cJSON_GetArrayItem(item_of(n, "enum"), i)) + " " +
               (cJSON_IsString(meaning) ? meaning->valuestring : "?") + "]";
    }
    for (const char* list : {"choices", "words"}) {
        const cJSON* c = nullptr;
        cJSON_ArrayForEach(c, (api == nullptr ? item_of(n, list) : nullptr)) {
            const cJSON* value = item_of(c, list[0] == 'c' ? "value" : "text");
            out += " [" + print_compact(value) + " " + text_of(c, "meaning") + "]";
        }
    }
    if (type == "array") {
        out += " maxItems " + number("maxItems");
        n = api ? resolve(api, item_of(n, "items")) : n;
    }
    const cJSON* members = item_of(n, api ? "properties" : "members");
    if (api ? type == "array" || type == "object" : members != nullptr) {
        if (api && !cJSON_IsFalse(item_of(n, "additionalProperties"))) {
            out += " (additional properties allowed)";
        }
        out += " {";
        const cJSON* m = nullptr;
        cJSON_ArrayForEach(m, members) {
            const std::string name = api ? m->string : text_of(m, "name");
            bool required = api == nullptr && cJSON_IsTrue(item_of(m, "required"));
            const cJSON* r = nullptr;
            cJSON_ArrayForEach(r, (api ? item_of(n, "required") : nullptr)) {
                required = required || name == r->valuestring;
            }
            out += name + (required ? "!" : "") + "=" + rules(api, m) + ";";
        }
        out += "}";
    }
    return out;
}

TEST(SettingsTable, AgreesWithTheOpenApiDescription) {
    // python3-yaml converts; popen, not run_program: python3 is the build machine's, run
    // without the emulator of a cross build.
    const std::string command =
        "python3 -c 'import json, sys, yaml; json.dump(yaml.safe_load(open(sys.argv[1])), "
        "sys.stdout)' '" LPR_OPENAPI_YAML "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string json(1 << 22, '\0');
    json.resize(pipe ? fread(&json[0], 1, json.size(), pipe.get()) : 0);
    CJsonPtr api = parse(json), table = parse(settings::table_json());
    ASSERT_TRUE(api && table);
    EXPECT_EQ(text_of(table.get(), "passwordPlaceholder"), "********");
    cJSON* d = nullptr;
    cJSON_ArrayForEach(d, item_of(table.get(), "documents")) {
        cJSON_AddStringToObject(d, "type", "object");  // a document is an object of its members
        // Same members, in the order of the table's rows, with the same rules.
        EXPECT_EQ(rules(api.get(), schema(api.get(), text_of(d, "schema"))), rules(nullptr, d));
    }
}

}  // namespace
}  // namespace e2e
