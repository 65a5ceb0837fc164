// SPDX-License-Identifier: ISC
#include "testing/examples.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "testing/run.h"

namespace testing_support {

// Collects the examples printed in the documents and replays one in a shell on a pseudo-terminal.
// Two parsers cut a file into blocks of text whose lines each end in a newline, and a filter keeps
// the blocks whose first line runs a given program. The replay takes the commands out of a block,
// types each when the screen ends with its prompt, and returns the screen for comparison with the
// block. The environment for it is built separately; under emulation it puts generated wrapper
// scripts ahead of the real programs in PATH.
std::vector<std::string> markdown_examples(const std::string &path) {
    std::vector<std::string> examples;
    std::istringstream lines(read_file(path));
    std::string line, block;
    bool inside = false;
    while (std::getline(lines, line)) {
        if (!inside && line == "```console") {
            inside = true;
            block.clear();
        } else if (inside && line == "```") {
            inside = false;
            // Only a closing fence stores a block, so one that the file never closes is dropped.
            examples.push_back(block);
        } else if (inside) {
            block += line + "\n";
        }
    }
    return examples;
}

// The text a line of a literal display shows.
static std::string shown(std::string line) {
    // Other backslash sequences pass through unchanged. Output is not decoded again: \ee gives a
    // backslash and then a plain e, and \(aq\en\(aq gives '\n'.
    const struct {
        const char *escape, *text;
    } escapes[] = {{"\\e", "\\"}, {"\\&", ""}, {"\\(aq", "'"}};
    std::string out;
    for (size_t i = 0; i < line.size();) {
        bool replaced = false;
        for (const auto &e : escapes) {
            if (line.compare(i, strlen(e.escape), e.escape) == 0) {
                out += e.text;
                i += strlen(e.escape);
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            out += line[i++];
        }
    }
    return out;
}

std::vector<std::string> man_examples(const std::string &path) {
    std::vector<std::string> examples;
    std::istringstream lines(read_file(path));
    std::string line, block;
    bool in_section = false, in_display = false;
    while (std::getline(lines, line)) {
        // Headings are tested first, so each new section switches collecting on or off, and
        // displays of other sections are skipped below.
        if (line.rfind(".Sh ", 0) == 0) {
            in_section = line == ".Sh EXAMPLES";
        } else if (!in_section) {
            continue;
        } else if (line.rfind(".Bd -literal", 0) == 0) {
            in_display = true;
            block.clear();
        } else if (in_display && line == ".Ed") {
            in_display = false;
            examples.push_back(block);
        } else if (in_display) {
            block += shown(line) + "\n";
        } else if (line.rfind(".Dl ", 0) == 0) {
            // The 4 characters of ".Dl " are cut off. Inside a display such a line is ordinary
            // text, because the branch above takes it first.
            examples.push_back(shown(line.substr(4)) + "\n");
        }
    }
    return examples;
}

// The prompt that line starts with, or "".
static std::string prompt_of(const std::string &line) {
    for (const char *prompt : transcript_prompts) {
        if (line.rfind(prompt, 0) == 0) {
            return prompt;
        }
    }
    return "";
}

std::vector<std::string> examples_of(const std::vector<std::string> &examples,
                                     const std::string &program) {
    std::vector<std::string> chosen;
    for (const std::string &example : examples) {
        std::string first = example.substr(0, example.find('\n'));
        std::string command = first.substr(prompt_of(first).size());
        // The space keeps longer names out: for program ab, "ab -c" and "ab" match at the start,
        // but "abc" does not. The last test also accepts a program that reads from a pipe.
        if (command.rfind(program + " ", 0) == 0 || command == program ||
            command.find("| " + program) != std::string::npos) {
            chosen.push_back(example);
        }
    }
    return chosen;
}

std::vector<std::string> document_examples(const std::string &source_dir,
                                           const std::string &program, const std::string &page) {
    // The page as the build filled it in, next to the program.
    std::vector<std::string> examples =
        examples_of(markdown_examples(source_dir + "/README.md"), program);
    // README examples come first, and one printed in both documents is returned twice.
    for (const std::string &e : examples_of(man_examples(page), program)) {
        examples.push_back(e);
    }
    return examples;
}

// Under emulation, a directory of scripts that start the target's programs
// of program_dir through the emulator, under the names a shell finds them by.
// Removed when the process that made it ends, not when a child of it does.
struct made_directory {
    std::string path;
    pid_t maker = 0;
    ~made_directory() {
        std::error_code ignored;
        if (!path.empty() && getpid() == maker) {
            std::filesystem::remove_all(path, ignored);
        }
    }
};

static std::string emulating_directory(const std::string &program_dir) {
    static made_directory directory;
    std::string &made = directory.path;
    if (made.empty()) {
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/emulated-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp " + pattern);
        }
        made = pattern;
        directory.maker = getpid();
    }
    for (const auto &entry : std::filesystem::directory_iterator(program_dir)) {
        std::string name = entry.path().filename();
        command started = command_for(entry.path(), {name});
        if (!entry.is_regular_file() || started.path == entry.path().string()) {
            continue;
        }
        std::string script = "#!/bin/sh\nexec";
        for (size_t i = 0; i < started.argv.size(); ++i) {
            // argv[0] of the program is the name it was typed as.
            bool typed_name = i > 0 && started.argv[i - 1] == "-0";
            script += typed_name ? " \"${0##*/}\"" : " '" + started.argv[i] + "'";
        }
        script += " \"$@\"\n";
        write_file(made + "/" + name, script, 0755);
    }
    return made;
}

std::vector<std::string> example_environment(const std::string &program_dir,
                                             const std::vector<std::string> &extra) {
    std::vector<std::string> env;
    for (const std::string &entry : clean_environment()) {
        // PATH and TERM are added afresh below, and a second entry of the same name would make it
        // unclear which one counts.
        if (entry.rfind("PATH=", 0) != 0 && entry.rfind("TERM=", 0) != 0 &&
            entry.rfind("PS1=", 0) != 0 && entry.rfind("HISTFILE=", 0) != 0) {
            env.push_back(entry);
        }
    }
    std::string dirs = program_dir;
    if (emulated()) {
        dirs = emulating_directory(program_dir) + ":" + dirs;
    }
    env.push_back("PATH=" + dirs + ":/usr/bin:/bin");
    env.push_back("TERM=dumb");
    // Nothing is merged here, so extra should not repeat a name that is already in the list.
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Reads the terminal into screen until it ends, past from, with prompt.
static bool read_until_prompt(int master, std::string &screen, size_t from,
                              const std::string &prompt) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto shows_prompt = [&] {
        // The prompt must lie wholly past from, or the one shown before the last command would
        // count again. The size test also keeps the subtraction from wrapping on a short screen.
        return screen.size() >= from + prompt.size() &&
               screen.compare(screen.size() - prompt.size(), prompt.size(), prompt) == 0;
    };
    while (!shows_prompt() && std::chrono::steady_clock::now() < deadline) {
        // The wait is cut into 100 ms pieces so that a silent terminal still meets the deadline.
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buffer[512];
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0) {
                return false;
            }
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] != '\r') {
                    screen += buffer[i];
                }
            }
        }
    }
    return shows_prompt();
}

std::string run_transcript(const std::string &transcript, const std::vector<std::string> &env,
                           const std::function<void()> &before) {
    std::vector<std::pair<std::string, std::string>> commands;
    std::istringstream lines(transcript);
    for (std::string line; std::getline(lines, line);) {
        std::string prompt = prompt_of(line);
        if (!prompt.empty()) {
            commands.emplace_back(prompt, line.substr(prompt.size()));
        }
    }
    if (commands.empty()) {
        // Failures come back as text, so the caller's comparison fails and shows the reason.
        return "(no command in the example)";
    }
    const std::string outer_prompt = commands.front().first;
    // The prompt is set by the shell's start-up file, not exported: the
    // programs the example starts see no PS1, as under a login shell.
    temp_dir dir;
    std::string rc = dir / "rc";
    // The single quotes keep the prompt literal. ENV names this file for the interactive shell and
    // is unset at once, so shells started by the example do not read it.
    write_file(rc, "PS1='" + outer_prompt + "'\nunset ENV\n");
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
        return "(no terminal)";
    }
    if (pid == 0) {
        if (before) {
            before();
        }
        std::vector<std::string> whole = env;
        // Appended before the pointers are taken: growing the vector afterwards could move the
        // strings they point into.
        whole.push_back("ENV=" + rc);
        std::vector<char *> envp;
        for (std::string &entry : whole) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        execle("/bin/sh", "sh", "-i", static_cast<char *>(nullptr), envp.data());
        _exit(127);
    }
    std::string screen;
    size_t from = 0;
    for (const auto &[prompt, command] : commands) {
        if (!read_until_prompt(master, screen, from, prompt)) {
            break;
        }
        std::string typed = command + "\n";
        if (write(master, typed.data(), typed.size()) != ssize_t(typed.size())) {
            break;
        }
        // The typed newline adds at least one character to the screen. After "$ " from is 3, so
        // the next "$ " counts from size 5, which even an empty command reaches: 2 + 1 + 2.
        from = screen.size() + 1;
    }
    // The example must end back at the outer prompt, even when a command in between waited for
    // another one.
    bool ended = read_until_prompt(master, screen, from, outer_prompt);
    (void)!write(master, "exit\n", 5);
    // The wait below has no time limit, so a shell still busy with a command is hung up first.
    kill(pid, SIGHUP);
    close(master);
    waitpid(pid, nullptr, 0);
    if (ended) {
        // Only a screen known to end with the prompt is cut; otherwise all of it is returned.
        screen.resize(screen.size() - outer_prompt.size());
    }
    return screen;
}

}  // namespace testing_support
