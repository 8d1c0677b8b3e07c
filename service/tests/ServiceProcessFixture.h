#pragma once
// The service program run as the service manager runs it, in a temporary <root>: installed in
// <root>/opt/QBX with its QBX.ini (loopback only, a free port, the administrator password
// "secret"), registered with the built-in service manager, and the driver served by QBXFltSim.
// The command interface speaks TLS with the certificate the service makes at its first start.

#include "ChildProcess.h"
#include "CommandFixture.h"
#include "HttpClient.h"
#include "TempFolder.h"

#include "service/DataKey.h"
#include "service/ServiceSettings.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

namespace qbx::service::test {

class ServiceProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("QBX_ROOT", root_.Path().c_str(), 1);
        ::setenv("QBX_SCM", "builtin", 1);
        std::filesystem::create_directories(programDirectory_);
        std::filesystem::copy_file(QBX_S_PROGRAM, program_);
        WriteSetting(settings_, "Conn", "Port", std::to_string(port_));
        WriteSetting(settings_, "Conn", "ListenAddress", "127.0.0.1");
        SetUserPassword(settings_, AdminPassword);
    }

    void TearDown() override {
        service_.reset();
        driver_.reset();
        ::unsetenv("QBX_ROOT");
        ::unsetenv("QBX_SCM");
    }

    void StartDriver() {
        driver_ = std::make_unique<ChildProcess>(ChildStart{{QBX_FLT_SIM}, {}, "/dev/null", driverLog_});
        ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(root_.Path() / "run/qbx/QBXInPort"); }))
            << "the driver's port did not appear";
    }

    void StopDriver() {
        ASSERT_EQ(driver_->Stop(), 0);
        driver_.reset();
    }

    int RunProgram(std::vector<std::string> arguments, std::vector<std::string> environment = {}) {
        arguments.insert(arguments.begin(), program_.string());
        return RunToEnd(ChildStart{arguments, environment, "/dev/null", programLog_});
    }

    void Install() { ASSERT_EQ(RunProgram({"/install", "/silent"}), 0) << ProgramLog(); }

    // As the service manager starts it: the service's name in QBX_SERVICE.
    void StartService(std::vector<std::string> environment = {}) {
        environment.push_back("QBX_SERVICE=QBX_S");
        service_ =
            std::make_unique<ChildProcess>(ChildStart{{program_.string()}, environment, "/dev/null", serviceLog_});
    }

    // Until the endpoint answers; false when the service ended or took too long.
    bool WaitListening() {
        return WaitFor(
            [&] { return !service_->WaitExit(std::chrono::milliseconds(0)) && Fetch(Tls(), "/").status == 200; });
    }

    void InitKey() { ASSERT_EQ(RunProgram({"--init-key"}), 0) << ProgramLog(); }

    // Driver, key material, registration, service, endpoint.
    void StartRunningService() {
        ASSERT_NO_FATAL_FAILURE(StartDriver());
        if (!std::filesystem::exists(KeyMaterialPath())) {
            ASSERT_NO_FATAL_FAILURE(InitKey());
        }
        ASSERT_NO_FATAL_FAILURE(Install());
        StartService();
        ASSERT_TRUE(WaitListening()) << ServiceLog();
    }

    HttpAnswer Command(std::string_view text, const std::string& method = "GET") {
        return Fetch(Tls(), CommandPath(text), method);
    }

    // The service's port over TLS, trusting the certificate it made.
    Target Tls() const { return Target(port_, Certificate().string()); }
    std::filesystem::path Certificate() const { return root_.Path() / "etc/qbx/qbx_s.crt"; }

    static std::string Read(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string DriverLog() const { return Read(driverLog_); }
    std::string ServiceLog() const { return Read(serviceLog_); }
    std::string ProgramLog() const { return Read(programLog_); }

    std::size_t DriverLines(std::string_view line) const {
        const std::string log = DriverLog();
        std::size_t count = 0;
        for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
        return count;
    }

    std::string StoredDataKey() const {
        const std::optional<KeyMaterial> material = LoadKeyMaterial(KeyMaterialPath());
        return material ? std::string(DeriveDataKey(material->primaryKeyText.View(), material->secondaryKeyText.View(),
                                                    "hult-sorb")
                                          .View())
                        : "";
    }

    template <class Condition>
    static bool WaitFor(Condition condition) {
        for (int i = 0; i < 1000; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    TempFolder root_;
    const std::filesystem::path programDirectory_ = root_.Path() / "opt/QBX";
    const std::filesystem::path program_ = programDirectory_ / "QBX_S";
    const std::filesystem::path settings_ = SettingsPath(programDirectory_);
    const std::filesystem::path driverLog_ = root_.Path() / "driver.log";
    const std::filesystem::path serviceLog_ = root_.Path() / "service.log";
    const std::filesystem::path programLog_ = root_.Path() / "program.log";
    const std::uint16_t port_ = FreePort();
    std::unique_ptr<ChildProcess> driver_;
    std::unique_ptr<ChildProcess> service_;
};

}  // namespace qbx::service::test
