/*
 * lpr-webd's strict and lenient writes over real HTTP: every trap of the settings
 * library's looser rules refused in strict mode with the member and the reason, and
 * the library's exact behaviour with --lenient; documents read and sent back; passwords
 * hidden from viewers; the 401 and 403 texts and the access log of failed logins; and
 * the settings table that docs/openapi.yaml must agree with.
 */
#include <cstdio>
#include <cstring>
#include <regex>

#include "e2e_support.h"
#include "json_tree.h"
#include "settings_table.h"

namespace e2e {
namespace {

using tools::CJsonPtr;
using tools::print_compact;

const std::string kAdvanced = "/api/v1/get_lpr_advanced";
const std::string kCount = "/api/v1/get_vehicle_count";

CJsonPtr parse(const std::string& text) {
    return CJsonPtr(cJSON_Parse(text.c_str()));
}

std::string text_of(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item->valuestring : cJSON_IsNull(item) ? "null" : "(absent)";
}

/* doc with the member at path ("httpList[0].url", "snapshotResInfo.width") set to the
 * JSON value, printed as the library prints. */
std::string with_member(const std::string& doc, const std::string& path, const std::string& value) {
    CJsonPtr root = parse(doc);
    if (!root) {
        return "(not JSON: " + doc + ")";
    }
    cJSON* object = root.get();
    std::string rest = path;
    for (size_t dot; (dot = rest.find('.')) != std::string::npos; rest.erase(0, dot + 1)) {
        std::string part = rest.substr(0, dot);
        size_t open = part.find('[');
        object = cJSON_GetObjectItemCaseSensitive(object, part.substr(0, open).c_str());
        if (open != std::string::npos) {
            object = cJSON_GetArrayItem(object, std::stoi(part.substr(open + 1)));
        }
    }
    CJsonPtr item(cJSON_Parse(value.c_str()));
    if (cJSON_ReplaceItemInObjectCaseSensitive(object, rest.c_str(), item.get())) {
        item.release();  // the document owns it now
    }
    return print_compact(root.get());
}

struct Change {
    const char* path;
    std::string value;  // JSON
};

/* What one mode does with a write. */
struct Outcome {
    long status;
    const char* msg;
    const char* member;           // errors[0].member, or null when no "errors"
    const char* reason;           // errors[0].reason; for a library refusal the rule's "allowed"
    std::vector<Change> changes;  // what the next read shows changed
    const char* hint = nullptr;   // a part of errors[0].hint
};

class StrictTest : public ::testing::Test {
  protected:
    void start(const std::vector<std::string>& extra = {}) {
        if (!m_usersWritten) {
            ASSERT_NO_FATAL_FAILURE(cam.write_users());
            ASSERT_NO_FATAL_FAILURE(cam.start_settingsd());  // a write's 200 needs it
            m_usersWritten = true;
        }
        ASSERT_NO_FATAL_FAILURE(cam.start_webd(extra));
    }
    HttpReply call(const Credentials& who, const std::string& path,
                   const std::string* body = nullptr) {
        HttpClient client;
        client.set_credentials(who.user, who.password);
        return client.request(body != nullptr ? "POST" : "GET", cam.url(path), body);
    }
    std::string read(const std::string& path, const Credentials& who = kAdmin) {
        HttpReply reply = call(who, path);
        EXPECT_EQ(reply.status, 200);
        return reply.body;
    }
    HttpReply write(const std::string& action, const std::string& body,
                    const Credentials& who = kAdmin) {
        return call(who, "/api/v1/" + action, &body);
    }
    Camera cam;

  private:
    bool m_usersWritten = false;
};

TEST_F(StrictTest, TrapsAreRefusedWhenStrictAndFollowTheLibrarysRulesWhenLenient) {
    std::string eacute;
    for (int i = 0; i < 60; ++i) {
        eacute += "\xC3\xA9";  // 120 bytes of é
    }
    const Outcome ok = {200, "OK", nullptr, nullptr, {}};
    const struct {
        const char* what;
        const char* action;
        std::string body;
        Outcome strict;
        Outcome lenient;
    } traps[] = {
        {"a switch sent as a JSON boolean",
         "set_vehicle_count",
         R"({"enable":true})",
         {200, "OK", nullptr, nullptr, {{"enable", "1"}}},
         ok},
        {"a number sent as a string",
         "set_vehicle_count",
         R"({"resetHour":"5"})",
         {400, "Invalid parameter: resetHour", "resetHour", "wrong type", {}},
         ok},
        {"a misspelt member",
         "set_vehicle_count",
         R"({"resetHuor":4})",
         {400,
          "Invalid parameter: resetHuor",
          "resetHuor",
          "unknown member",
          {},
          "did you mean \"resetHour\"?"},
         ok},
        {"text after the JSON",
         "set_vehicle_count",
         R"({"resetHour":4} this is not json)",
         {400, "Invalid JSON", "", "trailing data", {}},
         {200, "OK", nullptr, nullptr, {{"resetHour", "4"}}}},
        {"an element whose index is not its position",
         "set_vehicle_count",
         R"({"httpList":[{"index":2,"url":"http://third/"}]})",
         {400, "Invalid parameter: httpList", "httpList[0].index", "wrong position", {}},
         {200,
          "OK",
          nullptr,
          nullptr,
          {{"httpUrl", R"("http://third/")"}, {"httpList[0].url", R"("http://third/")"}}}},
        {"a text longer than its field",
         "set_lpr_advanced",
         R"({"osdPositionName":")" + eacute + R"("})",
         {400, "Invalid parameter: osdPositionName", "osdPositionName", "too long", {}},
         {200, "OK", nullptr, nullptr, {{"osdPositionName", "\"" + eacute.substr(0, 95) + "\""}}}},
        {"a text one byte longer than its field",
         "set_lpr_advanced",
         R"({"osdDeviceId":")" + std::string(96, 'd') + R"("})",
         {400, "Invalid parameter: osdDeviceId", "osdDeviceId", "too long", {}},
         {200, "OK", nullptr, nullptr, {{"osdDeviceId", "\"" + std::string(95, 'd') + "\""}}}},
        {"a fraction",
         "set_lpr_advanced",
         R"({"osdFontSize":-0.5})",
         {400, "Invalid parameter: osdFontSize", "osdFontSize", "not a whole number", {}},
         {200, "OK", nullptr, nullptr, {{"osdFontSize", "0"}}}},
        {"a number beyond 32 bits",
         "set_lpr_advanced",
         R"({"snapshotResInfo":{"width":1e20,"height":2056}})",
         {400, "Invalid parameter: snapshotResInfo", "snapshotResInfo.width", "out of range", {}},
         {200, "OK", nullptr, nullptr, {{"snapshotResInfo.width", "2147483647"}}}},
        {"a field code twice",
         "set_lpr_advanced",
         R"({"osdSort":"00"})",
         {400, "Invalid parameter: osdSort", "osdSort", "bad form", {}, "code 0 appears twice"},
         {400,
          "Invalid parameter: osdSort",
          "osdSort",
          "field codes 0-9 and a-k (lower case), at most 59 bytes, each at most once except 9 "
          "(line break); may be empty",
          {}}},
        {"an unknown field code",
         "set_lpr_advanced",
         R"({"osdSort":"0l"})",
         {400,
          "Invalid parameter: osdSort",
          "osdSort",
          "bad form",
          {},
          "\"l\" is not a field code"},
         {400,
          "Invalid parameter: osdSort",
          "osdSort",
          "field codes 0-9 and a-k (lower case), at most 59 bytes, each at most once except 9 "
          "(line break); may be empty",
          {}}},
        {"an upper-case field code",
         "set_lpr_advanced",
         R"({"snapSort":"0A"})",
         {400,
          "Invalid parameter: snapSort",
          "snapSort",
          "bad form",
          {},
          "field codes are lower case: write a, not A"},
         {400,
          "Invalid parameter: snapSort",
          "snapSort",
          "1 to 20 different field codes 0-8 and a-k (lower case); no 9",
          {}}},
        {"a number out of range",
         "set_vehicle_count",
         R"({"resetHour":24})",
         {400, "Invalid parameter: resetHour", "resetHour", "out of range", {}},
         {400, "Invalid parameter: resetHour", "resetHour", "integer 0 to 23 (hour)", {}}},
        {"a destination's switch out of range",
         "set_vehicle_count",
         R"({"httpList":[{},{"enable":2}]})",
         {400, "Invalid parameter: httpList.enable", "httpList[1].enable", "out of range", {}},
         {400,
          "Invalid parameter: httpList.enable",
          "httpList.enable",
          "0 (off) or 1 (on); false and true are taken as 0 and 1",
          {}}},
        {"a member twice",
         "set_vehicle_count",
         R"({"resetHour":4,"resetHour":5})",
         {400, "Invalid parameter: resetHour", "resetHour", "duplicate member", {}},
         {200, "OK", nullptr, nullptr, {{"resetHour", "4"}}}},
        {"a text that is not UTF-8",
         "set_vehicle_count",
         "{\"userName\":\"\xE9t\xE9\"}",
         {400, "Invalid parameter: userName", "userName", "not UTF-8", {}},
         {200,
          "OK",
          nullptr,
          nullptr,
          {{"userName", "\"\xE9t\xE9\""}, {"httpList[0].user", "\"\xE9t\xE9\""}}}},
        {"JSON nested deeper than any document",
         "set_vehicle_count",
         R"({"x":)" + std::string(40, '[') + std::string(40, ']') + "}",
         {400, "Invalid JSON", "", "nested too deeply", {}},
         ok},
        {"JSON that is not an object",
         "set_vehicle_count",
         "[]",
         {400, "Invalid JSON", "", "not an object", {}},
         ok},
        {"a colour with a fourth number",
         "set_lpr_advanced",
         R"({"osdFontColor":"1:2:3:4"})",
         {400, "Invalid parameter: osdFontColor", "osdFontColor", "bad form", {}},
         {200, "OK", nullptr, nullptr, {{"osdFontColor", R"("1:2:3")"}}}},
    };
    for (bool lenient : {false, true}) {
        ASSERT_NO_FATAL_FAILURE(
            start(lenient ? std::vector<std::string>{"--lenient"} : std::vector<std::string>{}));
        for (const auto& t : traps) {
            SCOPED_TRACE(std::string(lenient ? "lenient: " : "strict: ") + t.what);
            const Outcome& want = lenient ? t.lenient : t.strict;
            const std::string& doc = t.action[4] == 'v' ? kCount : kAdvanced;
            std::string expected = read(doc);
            for (const Change& c : want.changes) {
                expected = with_member(expected, c.path, c.value);
            }
            HttpReply reply = write(t.action, t.body);
            EXPECT_EQ(reply.status, want.status) << reply.body;
            CJsonPtr body = parse(reply.body);
            EXPECT_EQ(text_of(body.get(), "msg"), want.msg) << reply.body;
            const cJSON* first = cJSON_GetArrayItem(cJSON_GetObjectItem(body.get(), "errors"), 0);
            if (want.member == nullptr) {
                EXPECT_EQ(first, nullptr) << reply.body;
            } else {
                EXPECT_EQ(text_of(first, "member"), want.member) << reply.body;
                EXPECT_EQ(text_of(first, lenient ? "allowed" : "reason"), want.reason);
            }
            if (want.hint != nullptr) {
                EXPECT_NE(text_of(first, "hint").find(want.hint), std::string::npos) << reply.body;
            }
            EXPECT_EQ(read(doc), expected);
        }
        EXPECT_EQ(cam.stop_webd(), 0);
    }
}

TEST_F(StrictTest, RefusalsSayWhatWasReceivedWhatIsAllowedAndHowToFixIt) {
    ASSERT_NO_FATAL_FAILURE(start());
    const struct {
        const char* action;
        const char* body;
        const char* reply;
    } cases[] = {
        {"set_lpr_advanced", R"({"osdSort":)",
         R"j({"code":400,"msg":"Invalid JSON","errors":[{"member":"","reason":"syntax error",)j"
         R"j("received":"\"{\"osdSort\":\"","allowed":"one JSON object and nothing after )j"
         R"j(it","hint":"the )j"
         R"j(body ends before the JSON is complete; check for a missing } or ]"}]})j"},
        {"set_vehicle_count", R"({"resetHuor":4,"resetHour":"5","enable":null})",
         R"j({"code":400,"msg":"Invalid parameter: enable","errors":[)j"
         R"j({"member":"enable","reason":"wrong type","received":"null",)j"
         R"j("allowed":"0 (off) or 1 (on); false and true are taken as 0 and 1",)j"
         R"j("hint":"leave the member out to keep the stored value, or send a whole number )j"
         R"j(from 0 to 1"},{"member":"resetHour","reason":"wrong type","received":"\"5\"",)j"
         R"j("allowed":"integer 0 to 23 (hour)","hint":"send the number without quotes: 5; )j"
         R"j(the settings library skips a number sent as a string"},)j"
         R"j({"member":"resetHuor","reason":"unknown member","received":"4",)j"
         R"j("allowed":"a member of this document","hint":"did you mean \"resetHour\"?"}]})j"},
        {"set_lpr_advanced", R"({"osdSpaceList":[{"fileName":"Time","spaces":3}]})",
         R"j({"code":400,"msg":"Invalid parameter: osdSpaceList","errors":[)j"
         R"j({"member":"osdSpaceList[0].fileName","reason":"bad form","received":"\"Time\"",)j"
         R"j("allowed":"one of time, licensePlate, plateType, vehicleSpeed, direction, )j"
         R"j(detectionRegion, position, deviceName, deviceID, plateColor, vehicleType, )j"
         R"j(vehicleColor, eventType, redLightDuration, countryRegion, vehicleBrand, gps, )j"
         R"j(imageSource, plateConfidence, adrPlate","hint":"did you mean \"time\"?"}]})j"},
        {"set_vehicle_count", R"({"httpUrl":"http://a/","httpList":[{"url":"http://b/"}]})",
         R"j({"code":400,"msg":"Invalid parameter: httpUrl","errors":[)j"
         R"j({"member":"httpUrl","reason":"conflict","received":"\"http://a/\"",)j"
         R"j("allowed":"the same text as httpList[0].url, or only one of the two",)j"
         R"j("hint":"httpList[0].url sets the same field and is applied after \"httpUrl\", )j"
         R"j(which would be lost; send one of them"}]})j"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        HttpReply reply = write(c.action, c.body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, c.reply);
    }
}

TEST_F(StrictTest, DocumentsReadAndSentBackAreStoredUnchangedAndViewersSeeNoPassword) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string setup =
        R"({"enable":true,"cameraPort":8080,"userName":"cam","password":"top-secret",)"
        R"("httpList":[{"enable":1,"url":"http://a/"},{"enable":false,"password":"p\"1"}]})";
    ASSERT_EQ(write("set_vehicle_count", setup).status, 200);
    for (const std::string& doc : {kAdvanced, kCount}) {
        SCOPED_TRACE(doc);
        const std::string action = "set_" + doc.substr(doc.find("get_") + 4);
        const std::string before = read(doc);
        HttpReply back = write(action, before);
        EXPECT_EQ(back.status, 200) << back.body;
        EXPECT_EQ(read(doc), before);
    }
    // A viewer reads the stored passwords as the placeholder (an empty one stays empty);
    // its document sent back keeps them.
    const std::string clear = read(kCount);
    const std::string masked = read(kCount, kViewer);
    std::string expected = with_member(clear, "password", R"("********")");
    expected = with_member(expected, "httpList[0].password", R"("********")");
    expected = with_member(expected, "httpList[1].password", R"("********")");
    EXPECT_EQ(masked, expected);
    EXPECT_NE(masked.find(R"("index":2,"enable":0,"url":"","user":"","password":""})"),
              std::string::npos);
    EXPECT_EQ(write("set_vehicle_count", masked).status, 200);
    EXPECT_EQ(read(kCount), clear);
    EXPECT_EQ(read(kAdvanced, kViewer), read(kAdvanced));
}

TEST_F(StrictTest, LoginsAndPermissionsThatFailSayWhatIsNeeded) {
    ASSERT_NO_FATAL_FAILURE(start({"--max-failed-logins", "0"}));
    const std::string login =
        R"(log in with HTTP Digest, algorithm SHA-256, for example: curl --digest -u USER:PASSWORD URL)";
    auto unauthorized = [&](const std::string& reason, const std::string& hint) {
        return R"({"code":401,"msg":"Authentication required","reason":")" + reason +
               R"(","scheme":"Digest","algorithm":"SHA-256","hint":")" + hint + R"("})";
    };
    const std::string wrongHint =
        "check the user name and the password; repeated failures block the client's address "
        "for a while. " +
        login;
    const Credentials wrong = {"admin", "not-the-password"};
    const Credentials ghost = {"ghost", "whatever-1"};
    const Credentials longName = {"n-a-m-e-longer-than-thirty-two-characters", "whatever-2"};
    const struct {
        const char* what;
        const Credentials* who;  // null: none
        std::vector<std::string> headers;
        const char* path;
        long status;
        std::string reply;
    } cases[] = {
        {"no credentials",
         nullptr,
         {},
         "/api/v1/whoami",
         401,
         unauthorized("no credentials", login)},
        {"Basic",
         nullptr,
         {"Authorization: Basic YWRtaW46YWRtaW4tc2VjcmV0LTE="},
         "/api/v1/whoami",
         401,
         unauthorized("Basic authentication is not accepted",
                      "use HTTP Digest instead (curl: add --digest): " + login)},
        {"wrong password",
         &wrong,
         {},
         "/api/v1/whoami",
         401,
         unauthorized("wrong user name or password", wrongHint)},
        {"unknown user",
         &ghost,
         {},
         "/api/v1/whoami",
         401,
         unauthorized("wrong user name or password", wrongHint)},
        {"long user name",
         &longName,
         {},
         "/api/v1/whoami",
         401,
         unauthorized("wrong user name or password", wrongHint)},
        {"viewer writes",
         &kViewer,
         {},
         "/api/v1/set_vehicle_count",
         403,
         R"({"code":403,"msg":"Permission denied","required":"change","permissions":"view",)"
         R"("hint":"set_vehicle_count needs the permission change; user viewer has view. An )"
         R"(administrator grants it with: lpr-webd --users FILE --add-user viewer --perm )"
         R"(view,change"})"},
        {"nobody reads",
         &kNobody,
         {},
         kAdvanced.c_str(),
         403,
         R"({"code":403,"msg":"Permission denied","required":"view","permissions":"none",)"
         R"("hint":"get_lpr_advanced needs the permission view; user nobody has none. An )"
         R"(administrator grants it with: lpr-webd --users FILE --add-user nobody --perm view"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpClient client;
        if (c.who != nullptr) {
            client.set_credentials(c.who->user, c.who->password);
        }
        const std::string body = "{}";
        const bool post = c.status == 403 && c.who == &kViewer;
        HttpReply reply = client.request(post ? "POST" : "GET", cam.url(c.path),
                                         post ? &body : nullptr, c.headers);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.reply);
        if (c.status == 401) {
            EXPECT_NE(reply.headers["www-authenticate"].find("algorithm=sha-256"),
                      std::string::npos);
        }
    }
    // Failed logins are logged with the name tried, printable and cut to 32 characters.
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

/* The OpenAPI description as JSON, converted by python3-yaml. Run without the
 * emulator of a cross build: python3 is the build machine's. */
CJsonPtr openapi() {
    const std::string command =
        "python3 -c 'import json, sys, yaml; json.dump(yaml.safe_load(open(sys.argv[1])), "
        "sys.stdout)' '" LPR_OPENAPI_YAML "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string json;
    char buffer[4096];
    for (size_t n; pipe && (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) {
        json.append(buffer, n);
    }
    return parse(json);
}

/* Follows a local "$ref". */
const cJSON* resolve(const cJSON* doc, const cJSON* node) {
    const cJSON* ref = cJSON_GetObjectItemCaseSensitive(node, "$ref");
    if (!cJSON_IsString(ref)) {
        return node;
    }
    const std::string name = std::string(ref->valuestring).substr(strlen("#/components/schemas/"));
    return cJSON_GetObjectItemCaseSensitive(
        cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(doc, "components"),
                                         "schemas"),
        name.c_str());
}

/* What the table says of one member, and what the schema says, in the same words. */
std::string from_table(const cJSON* m);
std::string from_schema(const cJSON* doc, const cJSON* s);

std::string members_from_table(const cJSON* members) {
    std::string out;
    const cJSON* m = nullptr;
    cJSON_ArrayForEach(m, members) {
        out += text_of(m, "name") + (cJSON_IsTrue(cJSON_GetObjectItem(m, "required")) ? "!" : "") +
               "=" + from_table(m) + ";";
    }
    return out;
}

std::string from_table(const cJSON* m) {
    const std::string type = text_of(m, "type");
    auto number = [&](const char* key) {
        const cJSON* n = cJSON_GetObjectItemCaseSensitive(m, key);
        return n != nullptr ? std::to_string(static_cast<long long>(n->valuedouble)) : "-";
    };
    std::string out = type;
    if (cJSON_IsTrue(cJSON_GetObjectItem(m, "switch"))) {
        out = "switch";
    }
    if (type == "integer") {
        out += " " + number("minimum") + ".." + number("maximum");
    }
    if (type == "string") {
        out += " maxBytes " + number("maxBytes") +
               (text_of(m, "form") == "notEmpty" ? " minLength 1" : "") +
               (cJSON_IsTrue(cJSON_GetObjectItem(m, "secret")) ? " password" : "");
    }
    for (const char* list : {"choices", "words"}) {
        const cJSON* c = nullptr;
        cJSON_ArrayForEach(c, cJSON_GetObjectItem(m, list)) {
            const cJSON* value = cJSON_GetObjectItem(c, list[0] == 'c' ? "value" : "text");
            out += " [" + print_compact(value) + " " + text_of(c, "meaning") + "]";
        }
    }
    if (type == "array") {
        out += " maxItems " + number("maxItems");
    }
    if (cJSON_GetObjectItem(m, "members") != nullptr) {
        out += " {" + members_from_table(cJSON_GetObjectItem(m, "members")) + "}";
    }
    return out;
}

std::string from_schema(const cJSON* doc, const cJSON* s) {
    s = resolve(doc, s);
    auto number = [&](const cJSON* node, const char* key) {
        const cJSON* n = cJSON_GetObjectItemCaseSensitive(node, key);
        return n != nullptr ? std::to_string(static_cast<long long>(n->valuedouble)) : "-";
    };
    const cJSON* oneOf = cJSON_GetObjectItem(s, "oneOf");
    if (oneOf != nullptr) {  // a switch: 0 or 1, or a boolean
        const std::string integer = from_schema(doc, cJSON_GetArrayItem(oneOf, 0));
        const bool boolean = text_of(cJSON_GetArrayItem(oneOf, 1), "type") == "boolean";
        return boolean && integer.compare(0, 7, "integer") == 0 ? "switch" + integer.substr(7)
                                                                : "not a switch: " + integer;
    }
    const std::string type = text_of(s, "type");
    std::string out = type;
    if (type == "integer") {
        out += " " + number(s, "minimum") + ".." + number(s, "maximum");
    }
    if (type == "string") {
        out += " maxBytes " + number(s, "x-maxBytes") +
               (cJSON_GetObjectItem(s, "minLength") != nullptr ? " minLength 1" : "") +
               (text_of(s, "format") == "password" ? " password" : "");
    }
    const cJSON* values = cJSON_GetObjectItem(s, "enum");
    const cJSON* meanings = cJSON_GetObjectItem(s, "x-enumDescriptions");
    for (int i = 0; i < cJSON_GetArraySize(values); ++i) {
        const cJSON* meaning = cJSON_GetArrayItem(meanings, i);
        out += " [" + print_compact(cJSON_GetArrayItem(values, i)) + " " +
               (cJSON_IsString(meaning) ? meaning->valuestring : "?") + "]";
    }
    if (type == "array") {
        out += " maxItems " + number(s, "maxItems");
        s = resolve(doc, cJSON_GetObjectItem(s, "items"));
    }
    const cJSON* properties = cJSON_GetObjectItem(s, "properties");
    if (type == "array" || type == "object") {
        if (!cJSON_IsFalse(cJSON_GetObjectItem(s, "additionalProperties"))) {
            out += " (additional properties allowed)";
        }
        out += " {";
        const cJSON* p = nullptr;
        cJSON_ArrayForEach(p, properties) {
            bool required = false;
            const cJSON* r = nullptr;
            cJSON_ArrayForEach(r, cJSON_GetObjectItem(s, "required")) {
                required = required || std::string(r->valuestring) == p->string;
            }
            out += std::string(p->string) + (required ? "!" : "") + "=" + from_schema(doc, p) + ";";
        }
        out += "}";
    }
    return out;
}

TEST(SettingsTable, AgreesWithTheOpenApiDescription) {
    CJsonPtr doc = openapi();
    ASSERT_TRUE(doc);
    CJsonPtr table = parse(settings::table_json());
    ASSERT_TRUE(table);
    EXPECT_EQ(text_of(table.get(), "passwordPlaceholder"), "********");
    const cJSON* d = nullptr;
    cJSON_ArrayForEach(d, cJSON_GetObjectItem(table.get(), "documents")) {
        SCOPED_TRACE(text_of(d, "schema"));
        const std::string target = "#/components/schemas/" + text_of(d, "schema");
        CJsonPtr refObject(cJSON_CreateObject());
        cJSON_AddStringToObject(refObject.get(), "$ref", target.c_str());
        // Same members, same order as the table's rows, same rules.
        EXPECT_EQ(from_schema(doc.get(), refObject.get()),
                  "object {" + members_from_table(cJSON_GetObjectItem(d, "members")) + "}");
    }
}

}  // namespace
}  // namespace e2e
