#pragma once

// The console's "pause": when a person sits at a terminal (standard input and output are both
// terminals), prints "Press any key to continue . . ." and waits for one key. Otherwise, as
// under scripts, tests and CI, returns at once.
void pauseForKeyIfInteractive();
