/* A restricted view of the shared libraries for the dynamic loader (an rtld-audit module, loaded
 * with LD_AUDIT). Every place the loader tries to open a library from passes through
 * la_objsearch; a path is let through only if it lies under one of the directories in
 * VORN_VIEW_DIRS or its file name is one of VORN_VIEW_NAMES (both colon-separated). Anything
 * else is hidden, as if it did not exist, and its path is appended to the file VORN_VIEW_LOG. */
#define _GNU_SOURCE
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

unsigned int la_version(unsigned int version) { return version < LAV_CURRENT ? version : LAV_CURRENT; }

static int listed(const char *list, const char *item, int as_prefix) {
  if (list == NULL) return 0;
  size_t n = strlen(item);
  for (const char *p = list; *p != '\0';) {
    const char *end = strchr(p, ':');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    if (len > 0) {
      if (as_prefix ? (len <= n && strncmp(p, item, len) == 0 && (item[len] == '/' || p[len - 1] == '/'))
                    : (len == n && strncmp(p, item, n) == 0))
        return 1;
    }
    if (end == NULL) break;
    p = end + 1;
  }
  return 0;
}

char *la_objsearch(const char *name, uintptr_t *cookie, unsigned int flag) {
  (void)cookie;
  (void)flag;
  if (strchr(name, '/') == NULL) return (char *)name; /* a bare name: the search itself follows */
  const char *base = strrchr(name, '/') + 1;
  if (listed(getenv("VORN_VIEW_DIRS"), name, 1) || listed(getenv("VORN_VIEW_NAMES"), base, 0)) return (char *)name;
  const char *log = getenv("VORN_VIEW_LOG");
  if (log != NULL) {
    FILE *f = fopen(log, "a");
    if (f != NULL) {
      fprintf(f, "%s\n", name);
      fclose(f);
    }
  }
  return NULL;
}
