/*
 * Gives errno values the program's own wording by a linear search of a fixed table. Codes not in
 * the table fall back on strerror. error_words sends the generic and system categories through the
 * same lookup.
 */
#include "engine/errno_words.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

namespace zivodozu::engine {
namespace {

constexpr std::pair<int, const char*> WORDS[] = {
    {ENOENT, "文件或目录不存在"},
    {EACCES, "没有权限"},
    {EPERM, "不允许的操作"},
    {EEXIST, "文件已存在"},
    {EISDIR, "这是一个目录"},
    {ENOTDIR, "路径中有一段不是目录"},
    {ENOTEMPTY, "目录不是空的"},
    {ENOSPC, "磁盘空间不足"},
    {EDQUOT, "超出磁盘配额"},
    {EROFS, "文件系统是只读的"},
    {EFBIG, "文件过大"},
    {ENAMETOOLONG, "文件名过长"},
    {ELOOP, "符号链接层数过多"},
    {EMFILE, "打开的文件过多"},
    {ENFILE, "系统打开的文件过多"},
    {EBUSY, "设备或资源正忙"},
    {ETXTBSY, "文件正被执行"},
    {EXDEV, "不能跨文件系统移动"},
    {EIO, "输入/输出错误"},
    {EINVAL, "参数无效"},
    {EPIPE, "管道已断开（读取方已退出）"},
    {ENOMEM, "内存不足"},
    {EAGAIN, "资源暂时不可用"},
    {ENOEXEC, "不是可执行的文件格式"},
    {ENXIO, "没有这个设备或地址"},
    {ENODEV, "没有这个设备"},
    {EBADF, "文件描述符无效"},
    {ECONNREFUSED, "连接被拒绝"},
    {ECONNRESET, "连接被对方重置"},
    {ETIMEDOUT, "连接超时"},
    {EADDRINUSE, "地址已被占用"},
    {EADDRNOTAVAIL, "无法使用该地址"},
    {ENETUNREACH, "网络不可达"},
    {EHOSTUNREACH, "主机不可达"},
};

}  // namespace

// A code missing from the table, zero included, gets strerror's text.
std::string errno_words(int err) {
  for (const auto& [code, words] : WORDS)
    if (code == err) return words;
  return std::strerror(err);
}

std::string error_words(const std::error_code& ec) {
  // On POSIX both categories carry errno values, so both can use the table.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) return errno_words(ec.value());
  return ec.message();
}

}  // namespace zivodozu::engine
