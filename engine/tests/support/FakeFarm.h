// Test fixture: runs testing/fakefarm/server.py for one test (or one suite) and talks to its control API.
// The object owns the child process: the destructor closes the child's standard input, which ends it, and reaps
// it. Used from the test's thread only. Needs TEST_SOURCE_DIR (set for every engine test) and JsonCpp and libcurl.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <json/json.h>

#include "Deadline.h"

namespace transfer {

class FakeFarm {
public:
    FakeFarm() {
        int in[2];
        int out[2];
        // Close-on-exec, so a second farm never holds this farm's standard input open.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        const std::string server = std::string(TEST_SOURCE_DIR) + "/testing/fakefarm/server.py";
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execl("/usr/bin/python3", "python3", server.c_str(), "--until-stdin-closes", static_cast<char*>(nullptr));
            execlp("python3", "python3", server.c_str(), "--until-stdin-closes", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = fdopen(out[0], "r");
        char line[256] = {0};
        int rest = 0;
        int download = 0;
        if (!stdout_ || !fgets(line, sizeof line, stdout_) ||
            std::sscanf(line, "rest=%d download=%d", &rest, &download) != 2) {
            Stop();
            throw std::runtime_error(std::string("fake farm did not start: ") + line);
        }
        rest_port_ = rest;
        download_port_ = download;
    }

    ~FakeFarm() { Stop(); }
    FakeFarm(const FakeFarm&) = delete;
    FakeFarm& operator=(const FakeFarm&) = delete;

    int rest_port() const { return rest_port_; }
    int download_port() const { return download_port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(rest_port_); }
    std::string rest_prefix() const { return base() + "/api"; }
    std::string download_prefix() const { return "http://127.0.0.1:" + std::to_string(download_port_) + "/dl"; }

    // Calls /_ctl/<name> (a POST of `body` when given, else a GET) and returns the reply's text.
    std::string Control(const std::string& name, const Json::Value* body = nullptr,
                        const std::string& query = "") const {
        std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
        const std::string url = base() + "/_ctl/" + name + (query.empty() ? "" : "?" + query);
        std::string reply;
        std::string payload;
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
        // A definition of hundreds of MB is written to disk before the reply: a busy disk takes its time.
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, static_cast<long>(TestDeadline().count() / 1000));
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Append);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
        if (body) {
            payload = Json::writeString(Json::StreamWriterBuilder(), *body);
            curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, payload.c_str());
        }
        const CURLcode code = curl_easy_perform(curl.get());
        long status = 0;
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
        if (code != CURLE_OK || status != 200) {
            throw std::runtime_error("control " + name + " failed: " + std::to_string(status) + " " + reply);
        }
        return reply;
    }

    Json::Value ControlJson(const std::string& name, const Json::Value* body = nullptr,
                            const std::string& query = "") const {
        const std::string text = Control(name, body, query);
        Json::Value value;
        std::string errors;
        std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
            throw std::runtime_error("control " + name + " gave no JSON: " + text);
        }
        return value;
    }

    // Adds a fault rule; `rule` holds the knobs of testing/fakefarm/README.md, "method" is set here.
    void Fault(const std::string& method, Json::Value rule) const {
        rule["method"] = method;
        Control("fault", &rule);
    }
    // A farm that fails every request that carries `token`, for ever: `knob` "status" answers 503, any other is
    // the fault knob of that name (a refused or dropped connection).
    static Json::Value OutageRule(const std::string& token, const std::string& knob) {
        Json::Value rule;
        rule["match"]["token"] = token;
        rule["times"] = -1;
        if (knob == "status") {
            rule["status"] = 503;
        } else {
            rule[knob] = true;
        }
        return rule;
    }
    // Forgets jobs, objects, logs, recorded requests, faults and configuration; ends every stall.
    void Reset() const {
        const Json::Value empty(Json::objectValue);
        Control("reset", &empty);
    }
    void Configure(const Json::Value& values) const { Control("config", &values); }
    void DefineJob(const Json::Value& job) const { Control("job", &job); }
    void DefineWalk(const Json::Value& folder) const { Control("walk", &folder); }
    // The recorded requests of one name ("hb", "log", ..., "download"), or all of them for an empty name.
    Json::Value Requests(const std::string& method = "") const {
        return ControlJson("requests", nullptr, method.empty() ? "" : "method=" + method);
    }
    // The numbers of the client connections that the recorded requests of these names came over.
    std::set<int64_t> Connections(const std::vector<std::string>& methods) const {
        std::set<int64_t> numbers;
        for (const std::string& method : methods) {
            for (const Json::Value& request : Requests(method)) numbers.insert(request["connection"].asInt64());
        }
        return numbers;
    }
    Json::Value Logs() const { return ControlJson("logs"); }
    Json::Value Objects() const { return ControlJson("objects"); }

    // The bytes the farm serves for a file defined by its "size" alone: 0, 1, ..., 255, 0, 1, ...
    static std::string SizedContent(int64_t size) {
        std::string data(static_cast<size_t>(size), '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 256);
        return data;
    }

    // Polls `condition` every 20 ms until it holds or TestDeadline(`limit`) has passed; returns whether it held.
    template <typename Condition>
    static bool WaitFor(Condition condition, std::chrono::milliseconds limit = kTestDeadline) {
        return WaitUntil(std::move(condition), limit);
    }

private:
    static size_t Append(char* data, size_t size, size_t count, void* text) {
        static_cast<std::string*>(text)->append(data, size * count);
        return size * count;
    }

    void Stop() {
        if (stdin_ >= 0) {
            close(stdin_);
            stdin_ = -1;
        }
        if (pid_ > 0) {
            // The farm ends when its standard input closes; give it time, then insist.
            int status = 0;
            bool reaped = false;
            for (int i = 0; i < 1500 && !reaped; ++i) {
                reaped = waitpid(pid_, &status, WNOHANG) == pid_;
                if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (!reaped) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
            pid_ = -1;
        }
        if (stdout_) {
            fclose(stdout_);
            stdout_ = nullptr;
        }
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    FILE* stdout_ = nullptr;
    int rest_port_ = 0;
    int download_port_ = 0;
};

}  // namespace transfer
