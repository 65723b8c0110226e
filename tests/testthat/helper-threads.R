# At most two threads for the double engine wherever a test leaves the
# number to the default, as on CRAN's check machines.
options(phylopart.threads = 2L)
