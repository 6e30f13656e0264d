#include "sound_tools/sound_cache.h"
