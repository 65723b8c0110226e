# How much memory this session can still take, asked before an allocation
# that grows with the data rather than after it fails.

# Memory known before it is taken: an entry that allocates in proportion to
# pairs of plots or squared species counts its bytes first and stops, with a
# classed error naming the argument and the ways out, when the machine
# cannot give them; R's own "cannot allocate" comes too late under an
# address-space cap, and without one the kernel's OOM killer ends the
# session instead. `what` says what the bytes are for, `ways_out` what the
# user can do instead.
check_memory <- function(bytes, arg, what, ways_out = NULL) {
  available <- memory_available(bytes)
  if (is.na(available) || bytes <= available) return(invisible(bytes))
  limit <- if (is.null(getOption("phylopart.memory_limit"))) "of memory available" else
    "allowed by options(phylopart.memory_limit)"
  abort_arg(arg, sprintf("would need %s for %s, more than the %s %s.%s", format_bytes(bytes),
                         what, format_bytes(available), limit,
                         if (length(ways_out)) paste0(" ", paste(ways_out, collapse = " ")) else ""),
            kind = "memory", data = list(bytes = bytes, available = available))
}

format_bytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB", "PB")
  power <- max(0, min(length(units) - 1, floor(log(max(bytes, 1), 1000))))
  if (power == 0) sprintf("%.0f bytes", bytes) else sprintf("%.1f %s", bytes / 1000^power, units[power + 1])
}

# The bytes this session can still take: the option
# phylopart.memory_limit when set (a number of bytes, Inf for no limit),
# else what the machine reports, NA when it reports nothing. Needs below
# 64 MB are not worth asking the machine about (on some systems it takes a
# program to run).
memory_available <- function(bytes = Inf) {
  limit <- getOption("phylopart.memory_limit")
  if (!is.null(limit)) {
    if (!is.numeric(limit) || length(limit) != 1L || is.na(limit) || limit < 0) {
      stop_arg("options(phylopart.memory_limit)", "must be NULL (the memory the machine has available), ",
               "a number of bytes or Inf (no limit), not ", describe_value(limit), ".")
    }
    return(as.double(limit))
  }
  if (bytes < 64e6) return(NA_real_)
  machine_memory()
}

# The least of what the system, the control group (container) and the
# address-space limit leave to this process, in bytes; NA when none can be
# read.
machine_memory <- function() {
  values <- if (file.exists("/proc/meminfo")) {
    c(linux_available(), cgroup_available(), address_space_available())
  } else if (.Platform$OS.type == "windows") {
    windows_available()
  } else {
    sysctl_available()
  }
  values <- values[is.finite(values)]
  if (length(values)) max(0, min(values)) else NA_real_
}

read_lines_quietly <- function(file) {
  tryCatch(suppressWarnings(readLines(file, warn = FALSE)), error = function(e) character(0))
}

# A field of /proc/meminfo or /proc/self/status, in bytes.
proc_field <- function(lines, field) {
  line <- grep(sprintf("^%s:", field), lines, value = TRUE)
  if (length(line) != 1L) return(NA_real_)
  kb <- suppressWarnings(as.numeric(sub("^[^:]*:\\s*([0-9]+)\\s*kB\\s*$", "\\1", line)))
  kb * 1024
}

linux_available <- function() {
  lines <- read_lines_quietly("/proc/meminfo")
  available <- proc_field(lines, "MemAvailable")
  # Kernels before 3.14 have no estimate of their own.
  if (is.na(available)) available <- proc_field(lines, "MemFree") + proc_field(lines, "Cached")
  available
}

# The limit of the process's memory control group (v2, or v1) less what it
# uses, for the group and each group above it.
cgroup_available <- function() {
  groups <- read_lines_quietly("/proc/self/cgroup")
  # The usage counts the page cache, which the kernel gives back first.
  left <- function(limit_file, usage_file) {
    limit <- suppressWarnings(as.numeric(read_lines_quietly(limit_file)[1L]))
    usage <- suppressWarnings(as.numeric(read_lines_quietly(usage_file)[1L]))
    # v1 reports no limit as a huge number.
    if (is.na(limit) || is.na(usage) || limit >= 2^60) return(NA_real_)
    stat <- read_lines_quietly(file.path(dirname(limit_file), "memory.stat"))
    cache <- suppressWarnings(as.numeric(sub("^\\S+\\s+", "", grep("^(total_)?inactive_file ", stat, value = TRUE))))
    limit - usage + if (length(cache)) min(cache) else 0
  }
  values <- numeric(0)
  unified <- sub("^0::", "", grep("^0::", groups, value = TRUE))
  root <- Filter(function(dir) file.exists(file.path(dir, "cgroup.controllers")),
                 c("/sys/fs/cgroup", "/sys/fs/cgroup/unified"))
  if (length(unified) == 1L && length(root)) {
    path <- unified
    repeat {
      dir <- file.path(root[[1L]], sub("^/", "", path))
      values <- c(values, left(file.path(dir, "memory.max"), file.path(dir, "memory.current")))
      if (path %in% c("/", "", ".")) break
      path <- dirname(path)
    }
  }
  memory <- grep("^[0-9]+:([^:]*,)?memory(,[^:]*)?:", groups, value = TRUE)
  if (length(memory) == 1L) {
    # Inside a container the group's own files are usually those at the top.
    dir <- file.path("/sys/fs/cgroup/memory", sub("^/", "", sub("^[^:]*:[^:]*:", "", memory)))
    values <- c(values,
                left(file.path(dir, "memory.limit_in_bytes"), file.path(dir, "memory.usage_in_bytes")),
                left("/sys/fs/cgroup/memory/memory.limit_in_bytes", "/sys/fs/cgroup/memory/memory.usage_in_bytes"))
  }
  values
}

# An address-space limit (ulimit -v) less the address space in use: under
# one, allocations fail long before memory runs out.
address_space_available <- function() {
  limits <- read_lines_quietly("/proc/self/limits")
  line <- grep("^Max address space", limits, value = TRUE)
  if (length(line) != 1L) return(NA_real_)
  soft <- suppressWarnings(as.numeric(strsplit(trimws(sub("^Max address space", "", line)), "\\s+")[[1L]][1L]))
  if (is.na(soft)) return(NA_real_)  # "unlimited"
  soft - proc_field(read_lines_quietly("/proc/self/status"), "VmSize")
}

run_quietly <- function(command, args) {
  if (!nzchar(Sys.which(command))) return(character(0))
  tryCatch(suppressWarnings(system2(command, args, stdout = TRUE, stderr = FALSE)),
           error = function(e) character(0))
}

# macOS and the BSDs: free and reclaimable pages, else the physical memory.
sysctl_available <- function() {
  stats <- run_quietly("vm_stat", character(0))
  if (length(stats)) {
    page <- suppressWarnings(as.numeric(sub(".*page size of ([0-9]+) bytes.*", "\\1", stats[1L])))
    pages <- function(field) {
      line <- grep(sprintf("^%s:", field), stats, value = TRUE)
      if (length(line) != 1L) return(0)
      value <- suppressWarnings(as.numeric(gsub("[^0-9]", "", sub("^[^:]*:", "", line))))
      if (is.na(value)) 0 else value
    }
    free <- sum(vapply(c("Pages free", "Pages inactive", "Pages speculative", "Pages purgeable"),
                       pages, numeric(1)))
    if (is.finite(page) && free > 0) return(free * page)
  }
  bsd <- suppressWarnings(as.numeric(run_quietly("sysctl", c("-n", "vm.stats.vm.v_free_count",
                                                            "vm.stats.vm.v_inactive_count", "hw.pagesize"))))
  if (length(bsd) == 3L && !anyNA(bsd)) return((bsd[1L] + bsd[2L]) * bsd[3L])
  suppressWarnings(as.numeric(run_quietly("sysctl", c("-n", "hw.memsize"))[1L]))
}

windows_available <- function() {
  kb <- run_quietly("powershell", c("-NoProfile", "-NonInteractive", "-Command",
                                    "(Get-CimInstance Win32_OperatingSystem).FreePhysicalMemory"))
  if (!length(kb)) kb <- grep("^[0-9]+", trimws(run_quietly("wmic", c("OS", "get", "FreePhysicalMemory"))), value = TRUE)
  suppressWarnings(as.numeric(trimws(kb[1L])) * 1024)
}
