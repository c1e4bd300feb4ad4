#include "quorvelctl/ConfigurationEditor.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "VarnockCore/QuorvelConfigurationValidator.hpp"

namespace quorvel::ctl {

namespace fs = std::filesystem;

namespace {

/// An exclusive flock held for the object's lifetime.
class EditLock {
public:
    explicit EditLock(const fs::path& file) {
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0)
            throw CommandError("io_error", "无法打开配置锁文件：" + file.string() + "（" + std::strerror(errno) + "）",
                               {{"path", file.string()}});
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd_);
            throw CommandError("io_error", "无法锁定配置：" + file.string() + "（" + std::strerror(err) + "）",
                               {{"path", file.string()}});
        }
    }
    ~EditLock() { ::close(fd_); }
    EditLock(const EditLock&) = delete;
    EditLock& operator=(const EditLock&) = delete;

private:
    int fd_ = -1;
};

} // namespace

ConfigurationEditor::ConfigurationEditor()
    : repository_(std::make_unique<QuorvelConfigurationRepository>(QuorvelDefaults::appDefaults(),
                                                                    QuorvelNotificationCenter::distributedCenter())) {}

QuorvelConfigurationSnapshot ConfigurationEditor::load() const { return repository_->loadSnapshot(); }

CommandOutcome ConfigurationEditor::edit(const std::function<void(QuorvelConfigurationSnapshot&)>& change,
                                         const std::function<nlohmann::json(const QuorvelConfigurationSnapshot&)>& result) {
    const auto& defaults = repository_->defaults();
    EditLock lock(defaults->file().parent_path() / (defaults->file().filename().string() + ".edit-lock"));
    QuorvelConfigurationSnapshot snapshot = repository_->loadSnapshot();
    change(snapshot);
    QuorvelConfigurationSnapshot stored;
    try {
        stored = QuorvelConfigurationValidator::normalizedSnapshot(snapshot);
    } catch (...) {
        rethrowAsCommandError(std::current_exception());
    }
    // The result is taken before saving: a rule that normalisation dropped fails the command
    // and nothing is written.
    CommandOutcome outcome{result(stored), std::nullopt};
    std::optional<QuorvelPostResult> posted;
    try {
        posted = repository_->saveSnapshot(stored, true);
    } catch (...) {
        rethrowAsCommandError(std::current_exception());
    }
    if (posted && !posted->posted) outcome.message = "配置已保存，但未能发送变更通知：" + posted->problem;
    return outcome;
}

void rethrowAsCommandError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const QuorvelConfigurationValidationError& e) {
        throw CommandError("validation_failed", e.what(), {{"kind", std::string(e.kindName())}});
    } catch (const HeaderParser::HeaderParserError& e) {
        throw CommandError("validation_failed", e.what(),
                           {{"kind", "invalidHeader"}, {"line", std::to_string(e.lineNumber())}});
    } catch (const RequestForwardRuleError& e) {
        throw CommandError("validation_failed", e.what(),
                           {{"kind", "invalidForwardRule"}, {"line", std::to_string(e.lineNumber())}});
    } catch (const QuorvelSnapshotDecodingError& e) {
        throw CommandError("invalid_json", e.what());
    } catch (const QuorvelDefaultsError& e) {
        throw CommandError("io_error", e.what());
    }
}

std::string readInputFile(const std::string& path) {
    if (path == "-") {
        std::ostringstream buffer;
        buffer << std::cin.rdbuf();
        return buffer.str();
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw CommandError("io_error", "无法读取文件：" + path + "（" + std::strerror(errno) + "）", {{"path", path}});
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw CommandError("io_error", "无法读取文件：" + path, {{"path", path}});
    return content;
}

} // namespace quorvel::ctl
