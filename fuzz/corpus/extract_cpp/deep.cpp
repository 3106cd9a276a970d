namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {
namespace a {}
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
} // namespace a
