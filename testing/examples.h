// SPDX-License-Identifier: ISC
// The examples of the documents, and a way to run one exactly as printed:
// each is a transcript of a terminal session, commands after a prompt and
// what the session showed.
#ifndef TESTING_EXAMPLES_H
#define TESTING_EXAMPLES_H

#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// Each console block of a Markdown file (README.md), as its text.
std::vector<std::string> markdown_examples(const std::string &path);

// Each literal display of the EXAMPLES section of a man page's source, as
// the page shows it (the escapes \e, \& and \(aq decoded), and each .Dl line.
std::vector<std::string> man_examples(const std::string &path);

// The examples of these whose first command runs program.
std::vector<std::string> examples_of(const std::vector<std::string> &examples,
                                     const std::string &program);

// The examples of README.md (in source_dir) and of the man page page, as the
// build filled it in, whose first command runs program.
std::vector<std::string> document_examples(const std::string &source_dir,
                                           const std::string &program, const std::string &page);

// The environment an example runs in: the test's own less the variables the
// programs read, with the directory program_dir first in PATH and the
// extra entries.
std::vector<std::string> example_environment(const std::string &program_dir,
                                             const std::vector<std::string> &extra = {});

// The prompts a transcript's command lines start with.
inline const char *const transcript_prompts[] = {": newslocked; $ ", "$ ", "# "};

// Runs transcript in a terminal of its own: an interactive /bin/sh whose
// prompt is the transcript's first (set by the shell, not in the
// environment its commands get), with the environment env, that gets
// each command of the transcript typed once the terminal shows the prompt
// before it.  before runs in the new process first.  Returns what the
// terminal showed, up to the prompt that follows the last command, with
// carriage returns left out: the transcript itself when the example holds.
std::string run_transcript(const std::string &transcript, const std::vector<std::string> &env,
                           const std::function<void()> &before = nullptr);

}  // namespace testing_support

#endif
