#include "internal/database/migrate.h"
