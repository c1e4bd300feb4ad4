/*
 * Gives every rule command one repository on the application defaults and the distributed
 * notification center, and serialises changes under an exclusive edit lock taken on the defaults
 * file. edit() loads the snapshot, lets the caller change it, normalises it, builds the command's
 * data and only then saves. write() runs whole-store operations such as import and reset under the
 * same lock. Both turn storage and validation failures into CommandErrors through
 * rethrowAsCommandError, and a save whose change notice could not be posted into a message. The
 * file also holds shared helpers: reading UTF-8 input from a file or standard input, writing 0600
 * files through a temporary file and a rename, and normalising method lists.
 */
#include "quorvelctl/ConfigurationEditor.hpp"
#include "quorvelctl/SelectionNotice.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "VarnockCore/QuorvelConfigurationMerge.hpp"
#include "VarnockCore/QuorvelConfigurationValidator.hpp"
#include "VarnockCore/Text.hpp"

namespace quorvel::ctl {

namespace fs = std::filesystem;

ConfigurationEditor::ConfigurationEditor()
    : repository_(std::make_unique<QuorvelConfigurationRepository>(QuorvelDefaults::appDefaults(),
                                                                    QuorvelNotificationCenter::distributedCenter())) {}

QuorvelConfigurationSnapshot ConfigurationEditor::load() const { return repository_->loadSnapshot(); }

QuorvelConfigurationSnapshot ConfigurationEditor::loadRules() const {
    return repository_->loadSnapshot(QuorvelConfigurationRepository::SelectionDefault::leftEmpty);
}

namespace {
/// The application's edit lock, its failure given as a command error naming the lock file.
std::unique_ptr<QuorvelConfigurationEditLock> lockEdits(const QuorvelConfigurationRepository& repository) {
    // The lock is tied to the defaults domain's file. The returned pointer holds the lock for as
    // long as the caller keeps it, and callers keep it in a local so that it lasts until they
    // return or throw.
    const fs::path& file = repository.defaults()->file();
    try {
        return std::make_unique<QuorvelConfigurationEditLock>(file);
    } catch (const QuorvelDefaultsError& error) {
        // Only QuorvelDefaultsError is converted here, to io_error with the lock file's path in
        // details. Any other exception from taking the lock passes through unchanged.
        throw CommandError("io_error", error.what(), {{"path", QuorvelConfigurationEditLock::lockFile(file).string()}});
    }
}

std::optional<std::string> announcementNote(const std::optional<QuorvelPostResult>& posted) {
    // No post result means there is nothing to report, and a successful post needs no note. Only a
    // failed post gives a message, carrying its problem text. The data was already saved at that
    // point.
    if (!posted || posted->posted) return std::nullopt;
    return "配置已保存，但未能发送变更通知：" + posted->problem;
}
} // namespace

std::optional<std::string> ConfigurationEditor::write(
    const std::function<std::optional<QuorvelPostResult>(QuorvelConfigurationRepository&)>& operation) {
    // The same lock as edit(): a merge import or a reset reads the store too, and must not lose
    // a rule another process is adding at the same time.
    const auto lock = lockEdits(*repository_);
    try {
        // The operation's post result decides the note. The lock is released when `lock` leaves
        // scope, whether the function returns or throws.
        return announcementNote(operation(*repository_));
    } catch (const CommandError&) {
        // A CommandError raised inside the operation keeps its own code and details. Every other
        // exception goes through the mapping.
        throw;
    } catch (...) {
        rethrowAsCommandError(std::current_exception());
    }
}

CommandOutcome ConfigurationEditor::edit(const std::function<void(QuorvelConfigurationSnapshot&)>& change,
                                         const std::function<nlohmann::json(const QuorvelConfigurationSnapshot&)>& result) {
    const auto lock = lockEdits(*repository_);
    // This is the full load with the selection, because the whole snapshot is written back.
    QuorvelConfigurationSnapshot snapshot = repository_->loadSnapshot();
    // If `change` throws, nothing has been saved yet, and the lock is released as the stack
    // unwinds.
    change(snapshot);
    QuorvelConfigurationSnapshot stored;
    try {
        // Normalisation failures (validation errors, header or forwarding-rule parse errors)
        // become validation_failed errors before anything is written.
        stored = QuorvelConfigurationValidator::normalizedSnapshot(snapshot);
    } catch (...) {
        rethrowAsCommandError(std::current_exception());
    }
    // The result is taken before saving: a rule that normalisation dropped fails the command
    // and nothing is written.
    CommandOutcome outcome{result(stored), std::nullopt};
    std::optional<QuorvelPostResult> posted;
    try {
        // A storage failure here becomes storage_failed through the mapping. A returned post
        // result only affects the message.
        posted = repository_->saveSnapshot(stored, true);
    } catch (...) {
        rethrowAsCommandError(std::current_exception());
    }
    // The message is set only when the change notice failed. Otherwise it stays empty.
    outcome.message = announcementNote(posted);
    return outcome;
}

CommandOutcome ConfigurationEditor::editAddingRule(
    const std::function<void(QuorvelConfigurationSnapshot&)>& change,
    const std::function<nlohmann::json(const QuorvelConfigurationSnapshot&)>& result) {
    std::string selection;
    // The wrapper records the normalised selection text and still returns the caller's data, so
    // the note below describes what is actually stored.
    CommandOutcome outcome = edit(change, [&](const QuorvelConfigurationSnapshot& stored) {
        selection = stored.sourceApps;
        return result(stored);
    });
    // A new rule that silently skips the client being debugged is the usual surprise: say so now.
    if (auto note = ruleSelectionNote(selection))
        outcome.message = outcome.message ? *note + " " + *outcome.message : *note;
    return outcome;
}

void rethrowAsCommandError(std::exception_ptr error) {
    try {
        // Each known failure type is rethrown as a CommandError with its own code. A type not
        // listed matches no handler and leaves the function as the original exception.
        std::rethrow_exception(error);
    } catch (const QuorvelConfigurationValidationError& e) {
        throw CommandError("validation_failed", e.what(), {{"kind", std::string(e.kindName())}});
    } catch (const HeaderParser::HeaderParserError& e) {
        // The line number is given as a string because details map strings to strings.
        throw CommandError("validation_failed", e.what(),
                           {{"kind", "invalidHeader"}, {"line", std::to_string(e.lineNumber())}});
    } catch (const RequestForwardRuleError& e) {
        throw CommandError("validation_failed", e.what(),
                           {{"kind", "invalidForwardRule"}, {"line", std::to_string(e.lineNumber())}});
    } catch (const QuorvelSnapshotDecodingError& e) {
        throw CommandError("invalid_json", std::string("配置 JSON 无效：") + e.what());
    } catch (const QuorvelDefaultsError& e) {
        // Nothing was stored: never reported as success.
        throw CommandError("storage_failed", e.what());
    }
}

// Methods in the one stored form: upper case, joined with a comma and a space ("POST, PUT").
std::string normalizedMethods(const std::string& text) {
    std::vector<std::string> names;
    // Each token, split on the method separators, is upper-cased and the tokens are joined with ",
    // ". Tokens post and put give "POST, PUT".
    for (const auto& token : text::tokens(text, text::kMethodSeparators)) names.push_back(text::uppercased(token));
    return text::join(names, ", ");
}

std::string readInputFile(const std::string& path, const std::string& errorCode) {
    std::string content;
    if (path == "-") {
        std::ostringstream buffer;
        // With "-" the whole of standard input is read in one go.
        buffer << std::cin.rdbuf();
        content = buffer.str();
    } else {
        std::ifstream in(path, std::ios::binary);
        // errno is read in the same expression as the failed open, so strerror names that open's
        // cause.
        if (!in) throw CommandError(errorCode, "无法读取文件：" + path + "（" + std::strerror(errno) + "）", {{"path", path}});
        content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // bad() reports a read error after a successful open. Reaching the end of the file is not
        // treated as an error.
        if (in.bad()) throw CommandError(errorCode, "无法读取文件：" + path, {{"path", path}});
    }
    // A file in a legacy encoding (Latin-1, GBK) would be stored as bytes no reader can decode.
    if (auto offset = text::firstInvalidUTF8Offset(content)) {
        // Standard input is named "standard input" in both the message and the details, not "-".
        const std::string name = path == "-" ? "standard input" : path;
        throw CommandError("invalid_input",
                           "文件不是有效的 UTF-8 文本：" + name + "（字节偏移 " + std::to_string(*offset) + "）",
                           {{"path", name}, {"offset", std::to_string(*offset)}});
    }
    return content;
}

void writePrivateFile(const std::string& path, const std::string& bytes) {
    auto failed = [&](int error) {
        return CommandError("write_failed", "无法写入文件：" + path + "（" + std::strerror(error) + "）", {{"path", path}});
    };
    const std::filesystem::path target(path);
    // A bare file name has no parent, so the temporary goes in the current directory. That keeps
    // it in the same directory as the target, so the rename does not cross filesystems.
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    // The temporary is a hidden name beside the target: out.json gives ".out.json.XXXXXX", and
    // mkstemp replaces the six X characters.
    std::string temporary = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    // mkstemp creates the file 0600 whatever the umask.
    const int fd = ::mkstemp(temporary.data());
    // No temporary file exists yet, so there is nothing to remove.
    if (fd < 0) throw failed(errno);
    size_t written = 0;
    int error = 0;
    while (written < bytes.size()) {
        // write may accept fewer bytes than asked, so the loop continues from the running offset
        // until every byte is written.
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        // An interrupted call wrote nothing, so it is simply retried.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns zero is counted as EIO, so the loop cannot spin forever.
            error = n < 0 ? errno : EIO;
            break;
        }
        written += size_t(n);
    }
    // Each step runs only when every step before it succeeded, so `error` keeps the first failure.
    // fsync comes before the rename so that the renamed file already has its contents on disk.
    if (!error && ::fsync(fd) != 0) error = errno;
    // close runs even after an earlier error so the descriptor is not leaked. Its own error is
    // kept only when it is the first one.
    if (::close(fd) != 0 && !error) error = errno;
    if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error) {
        ::unlink(temporary.c_str());
        throw failed(error);
    }
}

} // namespace quorvel::ctl
