#include "sound_tools/sentence_copy.h"
