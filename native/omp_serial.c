/* The OpenMP queries the code makes, answered for one thread: the thread-checker build
   compiles no OpenMP region (each runs on its calling thread) and links no OpenMP
   runtime, whose uninstrumented bookkeeping the checker would report as races. Sizes
   taken from omp_get_max_threads() then plan for the one thread that runs the loop. The
   LLVM runtime's own calls (kmp_*) are weak references and stay absent. */
int omp_get_max_threads(void) { return 1; }
int omp_get_num_threads(void) { return 1; }
int omp_get_thread_num(void) { return 0; }
int omp_in_parallel(void) { return 0; }
