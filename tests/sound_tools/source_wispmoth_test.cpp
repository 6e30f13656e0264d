#include "sound_tools/command_line.h"
