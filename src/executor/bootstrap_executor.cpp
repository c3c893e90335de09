/*
 * Turns a configured script name into an absolute path, puts that path into the execution
 * environment's command template, and runs the result with a fixed time limit.
 */
#include "executor/bootstrap_executor.h"

#include <filesystem>
#include <system_error>

#include "script/command_template.h"
#include "util/utf8_path.h"

namespace halvern::executor {
namespace {

std::filesystem::path clean(const std::filesystem::path& path) {
  // "a/../b/" becomes "b/" and then "b". The has_relative_path test leaves a bare root such as "/"
  // alone, since it has no file name either.
  auto cleaned = path.lexically_normal();
  // "dir/" and "dir" name the same directory; keep the shorter form, as a cleaned path has.
  if (!cleaned.has_filename() && cleaned.has_relative_path()) cleaned = cleaned.parent_path();
  return cleaned;
}

}  // namespace

std::string ResolveScriptPath(const std::string& scriptsDir, const std::string& script) {
  const std::filesystem::path path = util::FromUtf8(script);
  // An absolute path is returned exactly as written, not cleaned.
  if (path.is_absolute()) return script;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(clean(util::FromUtf8(scriptsDir) / path), ec);
  if (ec) return {};
  return util::ToUtf8(clean(absolute));
}

std::string BootstrapExecutor::CommandFor(const std::string& script) const {
  std::string scriptPath = ResolveScriptPath(config.GetScriptsPath(), script);
  // Versions below 2 have their own placeholder and use only the bootstrap environment; the
  // fallback to the general one applies from version 2 on.
  if (config.version < 2) {
    return script::ComposeCommand(config.bootstrap.executionEnvironment,
                                  script::kBootstrapScriptPlaceholderV1, scriptPath);
  }
  const std::string& executionEnvironment = config.bootstrap.executionEnvironment.empty()
                                                ? config.executionEnvironment
                                                : config.bootstrap.executionEnvironment;
  return script::ComposeCommand(executionEnvironment, script::kScriptPlaceholder, scriptPath);
}

model::ExecutionResult BootstrapExecutor::ExecuteScript(const std::string& script) const {
  // The background context carries no cancellation from the caller, so the time limit passed here
  // bounds the run.
  return cmdExec.Execute(util::Context::Background(), CommandFor(script), {}, kBootstrapScriptTimeoutSeconds);
}

}  // namespace halvern::executor
