// One POP3 connection through the module's exports, with a scripted server
// whose chunks the test writes and a temporary folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "tests/support/Loopback.h"
#include "tests/support/ScriptedHost.h"

namespace pop3_testing {

using namespace testing_support;
namespace fs = std::filesystem;

// Binary mode keeps line ends as they are on disk. A file that cannot be opened reads as an empty
// string, just like an empty one.
inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::vector<std::string> FilesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ignored;
    // With the error code, a missing folder gives an empty list instead of a throw.
    for (const auto& entry : fs::directory_iterator(folder, ignored)) names.push_back(entry.path().filename().string());
    return names;
}

// What a scan saw.
struct ScanSeen {
    std::string path;
    std::string content;
    // The starting values differ from what the tests expect (1, 0, 0 and 824), so a field that the
    // scan callback does not fill fails the test.
    std::int32_t version = 0, reserved1 = -1, reserved2 = -1, recordSize = 0;
    bool recordMatches = false;
};

class Pop3Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        StartSockets();
        host.Reset();
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("pop3-") + test->test_suite_name() + "-" + test->name() + "-" +
                           std::to_string(platform::MonotonicMs());
        // Parameterized tests have slashes in their names, such as "Chunks/RetrChunking", which
        // would otherwise make nested folders.
        for (char& c : name)
            if (c == '/' || c == '\\') c = '_';
        tempFolder = fs::temp_directory_path() / name;
        fs::create_directories(tempFolder);
        host.tempDirectory = tempFolder.string() + std::string(1, fs::path::preferred_separator);
        host.configuration = Pop3Configuration{10240, 60000, 0};
        info = MakeConnectionInfo(0x5EED0001u);
        // Runs on the relay thread, inside Module::Main, hence the lock around scansSeen. It
        // captures the fixture, so that thread has to end before the fixture does; TearDown sees
        // to it.
        host.scan = [this](void*, ScanRequest* request) {
            ScanSeen seen;
            seen.path = request->path;
            // Read before onScan runs, because the hook may delete or swap the file and the module
            // removes it after delivery.
            seen.content = ReadFile(request->path);
            seen.version = request->version;
            seen.reserved1 = request->reserved1;
            seen.reserved2 = request->reserved2;
            seen.recordSize = request->connectionInfoSize;
            seen.recordMatches = std::memcmp(request->connectionInfo, &info, sizeof(info)) == 0;
            {
                std::lock_guard<std::mutex> hold(scanMutex);
                scansSeen.push_back(seen);
            }
            // The lock is released by now, so a hook may call Scans() without a deadlock.
            return onScan ? onScan(request) : 0;
        };
        ASSERT_EQ(0, Module::Get().Init(host.Table(), nullptr));
    }

    void TearDown() override
    {
        // Comes first, so that the relay thread has ended before its folder is removed.
        EndConnection();
        std::error_code ignored;
        fs::remove_all(tempFolder, ignored);
    }

    // Starts ZuzaMain and accepts its server connection.
    void Connect()
    {
        SocketPair pair = MakeSocketPair();
        client = std::move(pair.nearEnd);
        // Ownership passes to the module with the call to Main; the test keeps only the near end.
        SOCKET moduleEnd = pair.farEnd.Release();
        const platform::SocketAddress address = server.Address();
        // Main returns only when the session is over, so it needs a thread of its own. The address
        // is captured by value because the thread outlives this function.
        relay = std::thread([this, moduleEnd, address] {
            mainResult = Module::Get().Main(moduleEnd, address.Get(), address.length, &info);
            relayDone = true;
        });
        serverSide = server.Accept();
        ASSERT_TRUE(serverSide.Valid());
        ASSERT_TRUE(SendAll(serverSide.Get(), "+OK ready\r\n"));
        ASSERT_EQ("+OK ready\r\n", ReadExactly(client.Get(), 11));
    }

    void EndConnection()
    {
        // Both peers close before the join; with a connection still open, Main could go on
        // relaying and the join would hang. The joinable check covers tests that never connected
        // or have joined the thread themselves.
        serverSide.Reset();
        client.Reset();
        if (relay.joinable()) relay.join();
    }

    // Writes each chunk on its own, with a pause so that the module takes
    // them one at a time.
    void ServerSends(const std::vector<std::string>& chunks, int pauseMs = 40)
    {
        for (const auto& chunk : chunks) {
            ASSERT_TRUE(SendAll(serverSide.Get(), chunk));
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        }
    }
    void ClientSends(const std::string& text) { ASSERT_TRUE(SendAll(client.Get(), text)); }
    std::string ServerReads(std::size_t count) { return ReadExactly(serverSide.Get(), count); }
    std::string ClientReads(std::size_t count) { return ReadExactly(client.Get(), count); }

    // Everything the client receives up to and including the next needle;
    // what came with it stays for the next call.
    std::string ClientReadsThrough(const std::string& needle, int timeoutMs = 10000)
    {
        // With "+OK\r\n1 a\r\n" received and "\r\n" as needle, the first call returns "+OK\r\n"
        // and the second finds "1 a\r\n" here without reading. ClientReads does not look into this
        // buffer.
        std::size_t at = clientBuffer.find(needle);
        if (at == std::string::npos) {
            std::string rest;
            clientBuffer += ReadUntil(client.Get(), needle, timeoutMs, &rest);
            at = clientBuffer.find(needle);
            if (at == std::string::npos) {
                // Without the needle, the caller gets what did arrive, so a failed comparison
                // shows it.
                std::string all = clientBuffer;
                clientBuffer.clear();
                return all;
            }
            clientBuffer += rest;
        }
        std::string out = clientBuffer.substr(0, at + needle.size());
        clientBuffer.erase(0, at + needle.size());
        return out;
    }

    std::vector<ScanSeen> Scans()
    {
        std::lock_guard<std::mutex> hold(scanMutex);
        return scansSeen;
    }

    ScriptedHost& host = ScriptedHost::Get();
    Listener server;
    platform::ScopedSocket client;
    platform::ScopedSocket serverSide;
    std::thread relay;
    std::atomic<bool> relayDone{false};
    // Written by the relay thread, so read it only after the join; -99 means that Main has not
    // returned.
    int mainResult = -99;
    ProxyConnectionInfo info;
    fs::path tempFolder;
    std::function<std::int32_t(ScanRequest*)> onScan;
    std::mutex scanMutex;
    std::vector<ScanSeen> scansSeen;
    std::string clientBuffer;
};

} // namespace pop3_testing
