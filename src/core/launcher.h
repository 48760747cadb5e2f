#pragma once

namespace tf {

// The whole command-line program: parse, set up, run, and the exit status.
int launcher_main(int argc, char** argv);

}  // namespace tf
