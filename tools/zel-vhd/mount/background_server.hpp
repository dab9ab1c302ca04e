// zel-vhd mount in the background: the command returns once its server serves (exit
// code 0), or, when the server fails before that, with the server's exit code and its
// message on standard error, so that a mount that never served is never reported done.
#ifndef ZEL_VHD_BACKGROUND_SERVER_HPP
#define ZEL_VHD_BACKGROUND_SERVER_HPP

class background_server {
 public:
  // Forks, and only the child returns, still in the user's session and working
  // directory: it opens the images, mounts and serves, and until it serves its failures
  // reach the user on standard error, with its exit code. The parent waits for the
  // child's word and exits, by _exit. Nothing before this may have started a thread.
  // Throws tool_error when there is no child.
  background_server();
  ~background_server();
  background_server(const background_server&) = delete;
  background_server& operator=(const background_server&) = delete;

  // In the child, once its FUSE loop serves requests: it leaves the terminal's session
  // for one of its own and its working directory for "/", messages go to the system
  // log, standard input, output and error to /dev/null, and the parent exits with 0.
  // Only the first call acts. Any thread; nothing is thrown.
  void serving() noexcept;

 private:
  int word = -1;  // the child's end of the pipe to the waiting parent
};

#endif  // ZEL_VHD_BACKGROUND_SERVER_HPP
