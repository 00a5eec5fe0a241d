// dodarar run inside a test process: the lines it reports, collected, and
// the program serving on a thread of its own until the test stops it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/HostProgram.h"

namespace testing_support {

// Lines the program reports, collected for the test.
class CapturedLines {
public:
    host::LineSink Sink()
    {
        return [this](const std::string& line) {
            {
                std::lock_guard<std::mutex> hold(m_lock);
                m_lines.push_back(line);
            }
            m_added.notify_all();
        };
    }
    // Waits until a line holds the text: a connection's line comes from its
    // own thread, after the client has seen the close.
    bool WaitFor(const std::string& text, int timeoutMs)
    {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_added.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
            for (const std::string& line : m_lines) {
                if (line.find(text) != std::string::npos) return true;
            }
            return false;
        });
    }
    bool Contains(const std::string& text)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        for (const std::string& line : m_lines) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // The first line that holds the text, or "".
    std::string LineWith(const std::string& text)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        for (const std::string& line : m_lines) {
            if (line.find(text) != std::string::npos) return line;
        }
        return std::string();
    }
    int CountWith(const std::string& text)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        int count = 0;
        for (const std::string& line : m_lines) count += line.find(text) != std::string::npos;
        return count;
    }
    std::string All()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        std::string all;
        for (const std::string& line : m_lines) all += line + "\n";
        return all;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_added;
    std::vector<std::string> m_lines;
};

// dodarar run in this process, serving on a thread until the test stops it.
class InProcessHost {
public:
    InProcessHost(int serverPort, host::HostSettings settings = {},
                  const std::function<void(host::ProgramOptions&)>& adjust = {})
    {
        host::ProgramOptions options;
        options.listenHost = "127.0.0.1";
        options.listenPort = 0;
        options.serverHost = "127.0.0.1";
        options.serverPort = serverPort;
        options.settings = settings;
        if (adjust) adjust(options);
        program = std::make_unique<host::HostProgram>(options, lines.Sink());
        std::string error;
        started = program->Start(&error);
        EXPECT_TRUE(started) << error;
        if (started) serving = std::async(std::launch::async, [this] { return program->Serve(); });
    }
    ~InProcessHost()
    {
        if (serving.valid()) Stop();
    }
    int Port() const { return program->ListenPort(); }
    // The exit code Serve returned, or -1 when it did not return in time.
    int Stop()
    {
        program->RequestStop();
        if (serving.wait_for(std::chrono::milliseconds(kStopWaitMs)) != std::future_status::ready) return -1;
        return serving.get();
    }

    CapturedLines lines;
    std::unique_ptr<host::HostProgram> program;
    bool started = false;
    std::future<int> serving;

private:
    static constexpr int kStopWaitMs = 60000; // generous: a stop takes well under a second
};

} // namespace testing_support
