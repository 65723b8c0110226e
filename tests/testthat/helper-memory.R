# A field of /proc/self/status in MB: VmRSS, the resident size, or VmHWM,
# its peak. Self-contained, so that it runs in a child process too.
status_mb <- function(field) {
  line <- grep(sprintf("^%s:", field), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^:]*:\\s*([0-9]+) kB$", "\\1", line)) / 1024
}
